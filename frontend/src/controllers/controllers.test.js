import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ref } from 'vue';
import { BridgeError } from '../bridge/transport.js';
import { initialCatalogSnapshot, unavailableReason, useProductCatalog } from './useProductCatalog.js';
import { actionFailed, useProductHub } from './useProductHub.js';
import { useAppUpdate } from './useAppUpdate.js';
import { appearanceKey, useAppearance } from './useAppearance.js';

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

const flush = () => vi.advanceTimersByTimeAsync(0);
const catalog = (over = {}) => ({ ...initialCatalogSnapshot(), state: 'ready', ...over });
const withRevision = (revision, over = {}) => catalog({ catalog: { catalog_version: '1.0', revision, products: [] }, ...over });

// A call that answers when the test says so.
function deferred() {
  let resolve;
  let reject;
  const promise = new Promise((res, rej) => { resolve = res; reject = rej; });
  return { promise, resolve, reject };
}

describe('catalog controller', () => {
  it.each([
    ['no catalog yet', 0, 'unavailable'],
    ['a catalog shown', 4, 'update-unavailable'],
  ])('a launch check still running after 60 s gives the unavailable form (%s) and keeps it while the service checks', async (_n, revision, state) => {
    let checking = true;
    const api = {
      load: async () => withRevision(revision),
      launchCheck: async () => withRevision(revision, { checking: true }),
      state: vi.fn(async () => withRevision(revision, { checking })),
      refreshNow: vi.fn(),
    };
    const c = useProductCatalog(api);
    c.start();
    await vi.advanceTimersByTimeAsync(59000);
    expect(c.snapshot.value.checking).toBe(true);
    await vi.advanceTimersByTimeAsync(1500);
    expect(c.snapshot.value).toMatchObject({ state, retry: true, reason: unavailableReason, checking: false });
    await vi.advanceTimersByTimeAsync(5000);
    expect(c.snapshot.value.reason).toBe(unavailableReason);
    checking = false;
    await vi.advanceTimersByTimeAsync(1000);
    expect(c.snapshot.value).toMatchObject({ state: 'ready', checking: false, retry: false });
    c.stop();
  });

  it('shows the stored catalog in a frame of its own before it asks for the launch check', async () => {
    const frame = deferred();
    const limits = [];
    const timers = { setTimeout: (f, ms) => setTimeout(f, ms), clearTimeout: (id) => clearTimeout(id), now: () => Date.now(),
      afterFrame: (limit) => { limits.push(limit); return frame.promise; } };
    const api = { load: async () => withRevision(2), launchCheck: vi.fn(async () => withRevision(2, { checking: false })),
      state: async () => withRevision(2), refreshNow: vi.fn() };
    const c = useProductCatalog(api, timers);
    c.start();
    await flush();
    expect(c.snapshot.value.catalog.revision).toBe(2);
    expect(api.launchCheck).not.toHaveBeenCalled();
    expect(limits).toEqual([250]);
    frame.resolve();
    await flush();
    expect(api.launchCheck).toHaveBeenCalledTimes(1);
    c.stop();
  });

  it('waits for the first frame only so long when none is drawn', async () => {
    const api = { load: async () => withRevision(2), launchCheck: vi.fn(async () => withRevision(2)),
      state: async () => withRevision(2), refreshNow: vi.fn() };
    const saved = globalThis.requestAnimationFrame;
    globalThis.requestAnimationFrame = () => 0;  // a hidden page draws no frame
    try {
      const c = useProductCatalog(api);
      c.start();
      await vi.advanceTimersByTimeAsync(200);
      expect(api.launchCheck).not.toHaveBeenCalled();
      await vi.advanceTimersByTimeAsync(100);
      expect(api.launchCheck).toHaveBeenCalledTimes(1);
      c.stop();
    } finally {
      globalThis.requestAnimationFrame = saved;
    }
  });

  it('a failed load gives the unavailable form, and later reads replace it', async () => {
    const api = { load: async () => { throw new Error('down'); }, launchCheck: vi.fn(), state: async () => catalog(), refreshNow: vi.fn() };
    const c = useProductCatalog(api);
    c.start();
    await flush();
    expect(c.snapshot.value.state).toBe('unavailable');
    expect(api.launchCheck).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1000);
    expect(c.snapshot.value.state).toBe('ready');
    c.stop();
  });

  it.each([
    ['the same revision shows the notice', withRevision(3), withRevision(3), true, 1],
    ['a new revision shows none', withRevision(3), withRevision(4), false, 1],
    ['a blocked refresh calls nothing', withRevision(3, { refreshBlocked: true }), withRevision(3), false, 0],
  ])('refresh: %s', async (_n, before, after, notice, calls) => {
    const api = { load: async () => before, launchCheck: async () => before, state: async () => before,
      refreshNow: vi.fn(async () => after) };
    const c = useProductCatalog(api);
    c.start();
    await flush();
    await c.refresh();
    expect(api.refreshNow).toHaveBeenCalledTimes(calls);
    expect(c.upToDate.value).toBe(notice);
    await vi.advanceTimersByTimeAsync(3000);
    expect(c.upToDate.value).toBe(false);
    c.stop();
  });
});

const knownZevko = { truth: 'known', installation: 'installed', update: 'current', operation: 'idle',
  actions: { open: true, refresh: true, checkForUpdates: true, uninstall: true } };
const hubRecord = (zevko = knownZevko, apps) => ({ platform: 'windows', zevko, ...(apps ? { apps } : {}) });
const appRow = (over = {}) => ({ productId: 'saxel', displayName: 'Saxel', offered: true, truth: 'known',
  installation: 'installed', update: 'current', operation: 'idle', latestCheck: 'known', busy: false,
  failureKind: '', actions: { open: true, update: true, uninstall: true, refresh: true, checkForUpdates: true },
  message: '', ...over });
const saxelProduct = { app: 'saxel', lifecycle: 'available', name: 'Saxel', summary: '', platforms: ['windows'],
  details: [], actions: ['install', 'launch', 'update', 'uninstall'].map((c) => ({ id: c, kind: 'managed', capability: c, label: c })) };

function fakePage() {
  const listeners = {};
  const document = { visibilityState: 'visible', addEventListener: (n, f) => { listeners[n] = f; },
    removeEventListener: (n) => { delete listeners[n]; } };
  return { document, addEventListener: (n, f) => { listeners[n] = f; }, removeEventListener: (n) => { delete listeners[n]; },
    fire: (n) => listeners[n]?.(), listeners };
}

function makeHub({ hub, appHub = null, products = [] }) {
  const page = fakePage();
  const catalogSnapshot = ref(catalog({ catalog: { catalog_version: '1.0', revision: 1, products } }));
  return { c: useProductHub({ hub, appHub, catalogSnapshot, page }), page };
}

describe('hub controller', () => {
  it('two refreshes asked for during a read give one more read, with the later reason', async () => {
    const first = deferred();
    const reasons = [];
    const hub = { refresh: vi.fn((reason) => { reasons.push(reason); return reasons.length === 1 ? first.promise : Promise.resolve(hubRecord()); }),
      snapshot: vi.fn(async () => hubRecord()) };
    const { c } = makeHub({ hub });
    c.start();
    c.refresh('focus');
    c.refresh('online');
    first.resolve(hubRecord());
    await flush();
    expect(reasons).toEqual(['startup', 'online']);
    c.dispose();
  });

  it('reconnects after 1, 2, 4, 8 and 15 s and then every 30 s; hiding the page cancels the attempt', async () => {
    const hub = { refresh: vi.fn(async () => hubRecord({ truth: 'unreachable' })), snapshot: vi.fn() };
    const { c, page } = makeHub({ hub });
    c.start();
    await flush();
    const gaps = [];
    let last = Date.now();
    for (let i = 0; i < 7; i += 1) {
      const before = hub.refresh.mock.calls.length;
      while (hub.refresh.mock.calls.length === before) await vi.advanceTimersByTimeAsync(500);
      gaps.push(Date.now() - last);
      last = Date.now();
    }
    expect(gaps).toEqual([1000, 2000, 4000, 8000, 15000, 30000, 30000]);
    page.document.visibilityState = 'hidden';
    page.fire('visibilitychange');
    const calls = hub.refresh.mock.calls.length;
    await vi.advanceTimersByTimeAsync(120000);
    expect(hub.refresh.mock.calls.length).toBe(calls);
    c.dispose();
  });

  it('moves from connecting to delayed after 30 s, and a known row settles it', async () => {
    let zevko = { truth: 'unknown' };
    const hub = { refresh: vi.fn(async () => hubRecord(zevko)), snapshot: vi.fn() };
    const { c } = makeHub({ hub });
    c.start();
    await flush();
    expect(c.connectionPhase.value).toBe('connecting');
    await vi.advanceTimersByTimeAsync(30000);
    expect(c.connectionPhase.value).toBe('delayed');
    expect(c.statusAnnouncement.value).toBe('Zevko is taking longer than expected.');
    zevko = knownZevko;
    await vi.advanceTimersByTimeAsync(30000);
    expect(c.connectionPhase.value).toBe('settled');
    c.dispose();
  });

  it('a hub result that arrives after a newer one was applied changes nothing', async () => {
    const slow = deferred();
    const hub = { refresh: vi.fn(() => slow.promise), snapshot: vi.fn(),
      openZevko: vi.fn(async () => hubRecord({ ...knownZevko, installedVersion: '2.0.0' })) };
    const { c } = makeHub({ hub });
    c.start();
    await c.runAction(null, { id: 'open-zevko', enabled: true });
    expect(c.zevkoRuntime.value.installedVersion).toBe('2.0.0');
    slow.resolve(hubRecord({ ...knownZevko, installedVersion: '1.0.0' }));
    await flush();
    expect(c.zevkoRuntime.value.installedVersion).toBe('2.0.0');
    c.dispose();
  });

  it('an app refresh that answers after the user acted on that app is dropped', async () => {
    const checked = deferred();
    const hub = { refresh: vi.fn(async () => hubRecord(knownZevko, { saxel: appRow() })), snapshot: vi.fn(async () => hubRecord(knownZevko, { saxel: appRow() })) };
    const appHub = { refresh: vi.fn(() => checked.promise),
      updateApp: vi.fn(async () => appRow({ installedVersion: '3.0.0' })) };
    const { c } = makeHub({ hub, appHub, products: [saxelProduct] });
    c.start();
    await flush();
    expect(appHub.refresh).toHaveBeenCalled();
    const view = c.snapshot.value.products[0];
    await c.runAction(view, { id: 'update-app', appId: 'saxel', enabled: true });
    checked.resolve(appRow({ installedVersion: '1.0.0' }));
    await flush();
    expect(c.appRuntimes.value.saxel.installedVersion).toBe('3.0.0');
    c.dispose();
  });

  it.each([
    ['a failed action', async () => { throw new Error('x'); }, actionFailed],
    ['an action the hub refused', async () => hubRecord(knownZevko), ''],
  ])('%s sets the action error', async (_n, openZevko, error) => {
    const hub = { refresh: async () => hubRecord(), snapshot: vi.fn(), openZevko };
    const { c } = makeHub({ hub });
    c.start();
    await flush();
    await c.runAction(null, { id: 'open-zevko', enabled: true });
    expect(c.actionError.value).toBe(error);
    c.dispose();
  });

  it('a failed app action shows its error on that app only', async () => {
    const hub = { refresh: async () => hubRecord(knownZevko, { saxel: appRow() }), snapshot: vi.fn(async () => hubRecord(knownZevko, { saxel: appRow() })) };
    const appHub = { refresh: async () => appRow(), updateApp: async () => { throw new Error('x'); } };
    const zevkoProduct = { ...saxelProduct, app: 'zevko', name: 'Zevko' };
    const { c } = makeHub({ hub, appHub, products: [zevkoProduct, saxelProduct] });
    c.start();
    await flush();
    c.select('saxel');
    await c.runAction(c.selectedProduct.value, { id: 'update-app', appId: 'saxel', enabled: true });
    expect(c.selectedActionError.value).toBe(actionFailed);
    c.select('zevko');
    expect(c.selectedActionError.value).toBe('');
    c.select('saxel');
    expect(c.selectedActionError.value).toBe(actionFailed);
    c.dispose();
  });

  it('polls a running install every 750 ms and refreshes once it ends', async () => {
    let polls = 0;
    const installing = { ...knownZevko, operation: 'installing' };
    const hub = { refresh: vi.fn(async () => hubRecord(polls < 3 ? installing : knownZevko)),
      snapshot: vi.fn(async () => { polls += 1; return hubRecord(polls < 3 ? installing : knownZevko); }) };
    const { c } = makeHub({ hub });
    c.start();
    await flush();
    await vi.advanceTimersByTimeAsync(750 * 2);
    expect(hub.snapshot).toHaveBeenCalledTimes(2);
    await vi.advanceTimersByTimeAsync(750);
    expect(hub.snapshot).toHaveBeenCalledTimes(3);
    expect(hub.refresh.mock.calls.map((call) => call[0])).toEqual(['startup', 'operation-complete']);
    await vi.advanceTimersByTimeAsync(7500);
    expect(hub.snapshot).toHaveBeenCalledTimes(3);
    c.dispose();
  });

  it('records the first announcement without publishing it, then publishes each new one', async () => {
    let zevko = knownZevko;
    const hub = { refresh: vi.fn(async () => hubRecord(zevko)), snapshot: vi.fn() };
    const { c } = makeHub({ hub });
    c.start();
    await flush();
    expect(c.statusAnnouncement.value).toBe('Connecting to Zevko…');
    zevko = { ...knownZevko, update: 'available' };
    await c.refresh();
    expect(c.statusAnnouncement.value).toBe('A Zevko update is available.');
    c.dispose();
  });

  it('a build without the hub settles on an unavailable row, stops reconnecting and lists no app rows', async () => {
    const unbound = async () => { throw new BridgeError('bindings: unknown method 1', 404); };
    const hub = { refresh: vi.fn(unbound), snapshot: vi.fn(unbound) };
    const { c } = makeHub({ hub, appHub: { refresh: vi.fn(unbound) }, products: [saxelProduct] });
    c.start();
    await flush();
    expect(c.connectionPhase.value).toBe('settled');
    expect(c.zevkoRuntime.value).toEqual({ truth: 'unreachable' });
    expect(c.snapshot.value.products[0].state).toBe('not-offered');
    await vi.advanceTimersByTimeAsync(120000);
    expect(hub.refresh).toHaveBeenCalledTimes(1);
    c.dispose();
  });
});

describe('self-update controller', () => {
  const snap = (state, over = {}) => ({ state, installedVersion: '1.0.0', availableVersion: '', releaseNotesURL: '',
    reason: '', visible: true, canRetry: false, downloadedBytes: 0, totalBytes: 0, canCancel: false,
    failureClass: '', checkedAt: '', ...over });

  it('keeps the dialog hidden while an update is active and after Later until the next check', async () => {
    let state = snap('downloading');
    let checks = 0;
    const binding = { StartStartupCheck: async () => snap('idle', { visible: false }), State: async () => state,
      CheckNow: async () => (++checks === 1 ? snap('downloading') : snap('available')),
      Retry: vi.fn(), InstallNow: vi.fn(), CancelDownload: vi.fn() };
    const u = useAppUpdate(binding);
    await u.start();
    await u.checkNow();
    expect(u.snapshot.value.state).toBe('downloading');
    expect(u.dialogVisible.value).toBe(false);
    state = snap('available');
    await vi.advanceTimersByTimeAsync(500);
    expect(u.dialogVisible.value).toBe(true);
    u.later();
    expect(u.dialogVisible.value).toBe(false);
    await u.checkNow();
    expect(u.dialogVisible.value).toBe(true);
    u.stop();
  });

  it('a build without the update service answers through the stub', async () => {
    const unbound = async () => { throw new BridgeError('bindings: unknown method 2', 404); };
    const binding = Object.fromEntries(['State', 'StartStartupCheck', 'CheckNow', 'Retry', 'InstallNow', 'CancelDownload']
      .map((n) => [n, vi.fn(unbound)]));
    const u = useAppUpdate(binding);
    await u.start();
    expect(u.snapshot.value).toMatchObject({ state: 'unavailable', visible: false });
    await u.checkNow();
    expect(u.snapshot.value).toMatchObject({ state: 'unavailable', visible: true, reason: 'Updates are unavailable for this build.' });
    expect(binding.CheckNow).not.toHaveBeenCalled();
  });

  it('a failed user operation shows the failed form', async () => {
    const binding = { StartStartupCheck: async () => snap('idle'), CheckNow: async () => { throw new Error('x'); } };
    const u = useAppUpdate(binding);
    await u.checkNow();
    expect(u.snapshot.value).toMatchObject({ state: 'failed', visible: true, canRetry: true,
      reason: 'Quorvantide could not check for updates. Try again.' });
  });
});

describe('appearance controller', () => {
  const storage = (value, { fails = false } = {}) => {
    const values = new Map(value === undefined ? [] : [[appearanceKey, value]]);
    return { getItem: (k) => { if (fails) throw new Error('denied'); return values.get(k) ?? null; },
      setItem: (k, v) => { if (fails) throw new Error('denied'); values.set(k, v); }, values };
  };
  it.each([
    ['dark stored', storage('dark'), 'dark'],
    ['something else stored', storage('blue'), 'light'],
    ['nothing stored', storage(undefined), 'light'],
    ['storage that fails', storage('dark', { fails: true }), 'light'],
  ])('%s', (_n, store, want) => {
    const root = document.createElement('html');
    const a = useAppearance(store, root);
    expect(a.preference.value).toBe(want);
    expect(root.getAttribute('data-theme')).toBe(want);
    a.toggle();
    expect(root.getAttribute('data-theme')).toBe(want === 'dark' ? 'light' : 'dark');
  });
});
