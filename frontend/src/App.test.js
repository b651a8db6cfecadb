import { afterEach, describe, expect, it, vi } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import App from './App.vue';
import { appRuntime, hubRuntime } from './bridge/records.js';
import { initialCatalogSnapshot } from './controllers/useProductCatalog.js';
import { withEarlyLoad } from './bridge/earlyLoad.js';

const digest = (c) => `sha256:${c.repeat(64)}`;
const catalogRecord = (over = {}) => ({
  ...initialCatalogSnapshot(), state: 'ready', preview: true,
  catalog: { catalog_version: '1.0', revision: 2, products: [
    { app: 'zevko', lifecycle: 'available', name: 'Zevko', summary: 'Background service.', platforms: ['windows'],
      assets: [], actions: [{ id: 'install', kind: 'managed', capability: 'install', label: 'Install' }],
      details: [
        { type: 'image', asset: digest('a'), alt: 'Editor', text: '', items: [], label: '', value: '', action_id: '' },
        { type: 'image', asset: 'sha256:ABC', alt: 'Bad', text: '', items: [], label: '', value: '', action_id: '' },
        { type: 'heading', text: 'Always on', items: [], label: '', value: '', asset: '', alt: '', action_id: '' },
        { type: 'paragraph', text: 'Runs each automation.', items: [], label: '', value: '', asset: '', alt: '', action_id: '' },
      ] },
    { app: 'kite', lifecycle: 'coming-soon', name: 'Kite', summary: 'Soon.', platforms: ['windows'], assets: [], details: [],
      actions: [{ id: 'learn', kind: 'external', capability: '', label: 'Learn more' }] },
  ] },
  ...over,
});

const zevkoRow = (over = {}) => ({ truth: 'known', installation: 'installed', update: 'current', operation: 'idle',
  installedVersion: '1.0.0', availableVersion: '1.0.0', operationPhase: '', updatePhase: '', uninstallPhase: '',
  uninstallOutcome: '', uninstallReason: '', uninstallRetrySafe: false, operationStatus: '', failedPhase: '',
  failureKind: '', retrySafe: false, softwareChanged: false, reason: '', editorOpened: false,
  actions: { install: false, repair: false, open: true, update: false, checkForUpdates: true, uninstall: true,
    retry: false, cancel: false, refresh: true }, ...over });

function mountApp({ catalog = catalogRecord(), zevko = zevkoRow(), hub = {}, apps = {}, appHub = null } = {}) {
  const state = { zevko, apps };
  const record = () => hubRuntime({ platform: 'windows', zevko: state.zevko, apps: state.apps });
  const hubApi = { snapshot: vi.fn(async () => record()), refresh: vi.fn(async () => record()),
    startUninstall: vi.fn(async () => record()), openCatalogDestination: vi.fn(async () => ({ opened: true })), ...hub };
  const catalogApi = { load: async () => catalog, launchCheck: async () => catalog, state: async () => catalog,
    refreshNow: async () => catalog };
  const wrapper = mount(App, { attachTo: document.body, global: { provide: {
    productHub: hubApi, productCatalog: catalogApi, appHub, selfUpdate: null,
    shellInfo: { about: async () => ({ name: 'Quorvantide', version: '0.3.0' }) },
  } } });
  return { wrapper, hubApi, state };
}

afterEach(() => { document.body.innerHTML = ''; });

describe('the page', () => {
  it('lists the catalog products, marks the preview and shows only images with a full digest', async () => {
    const { wrapper } = mountApp();
    await flushPromises();
    expect(wrapper.findAll('[data-product] .row-name').map((n) => n.text())).toEqual(['Zevko', 'Kite']);
    expect(wrapper.find('[data-catalog-preview]').text()).toBe('Preview catalog. Changes are not published.');
    expect(wrapper.findAll('[data-catalog-image]').map((i) => i.attributes('src'))).toEqual([`/catalog-assets/${'a'.repeat(64)}`]);
    expect(wrapper.find('[data-bound-answer]').text()).toBe('Version 0.3.0');
    expect(wrapper.find('section[aria-label="Always on"]').text()).toContain('Runs each automation.');
    wrapper.unmount();
  });

  it.each([
    ['loading', { state: 'loading' }, 'Catalog loading'],
    ['unavailable with its reason', { state: 'unavailable', reason: 'The catalog could not be updated. Try again.', retry: true },
      'The catalog could not be updated. Try again.'],
  ])('shows the catalog status while %s', async (_n, over, text) => {
    const { wrapper } = mountApp({ catalog: catalogRecord(over) });
    await flushPromises();
    expect(wrapper.find('[data-catalog-status]').text()).toContain(text);
    wrapper.unmount();
  });

  it('waits with the loading state until the hub first answers, then tells what it found', async () => {
    let answer;
    const held = new Promise((resolve) => { answer = resolve; });
    const unreachable = () => hubRuntime({ platform: 'windows', zevko: { truth: 'unreachable' } });
    const { wrapper } = mountApp({ catalog: catalogRecord({ state: 'unavailable', retry: true, catalog: { catalog_version: '1.0',
      revision: 0, products: [] } }), hub: { snapshot: vi.fn(() => held), refresh: vi.fn(() => held) } });
    await flushPromises();
    const detail = () => wrapper.find('#detail-workspace');
    expect(detail().find('[data-detail-loading]').text()).toContain('Catalog loading');
    expect(detail().text()).not.toContain('Product status is unavailable.');
    answer(unreachable());
    await flushPromises();
    expect(detail().find('[data-detail-loading]').exists()).toBe(false);
    expect(detail().text()).toContain('Product status is unavailable.');
    wrapper.unmount();
  });

  it('a catalog-only product opens its destination through the hub', async () => {
    const { wrapper, hubApi } = mountApp();
    await flushPromises();
    await wrapper.find('[data-product="kite"] button').trigger('click');
    expect(wrapper.find('[data-detail="kite"]').text()).toContain('Opens in browser');
    await wrapper.find('[data-action="learn"]').trigger('click');
    expect(hubApi.openCatalogDestination).toHaveBeenCalledWith('kite', 'learn');
    wrapper.unmount();
  });

  it('asks before removing Zevko; Cancel returns focus to the button that asked', async () => {
    const { wrapper, hubApi } = mountApp();
    await flushPromises();
    const trigger = wrapper.find('[data-action="uninstall-zevko"]');
    trigger.element.focus();
    await trigger.trigger('click');
    await flushPromises();
    expect(wrapper.text()).toContain('Uninstall Zevko?');
    expect(document.activeElement).toBe(wrapper.find('[data-removal-cancel]').element);
    await wrapper.find('[data-removal-cancel]').trigger('click');
    expect(wrapper.text()).not.toContain('Uninstall Zevko?');
    expect(document.activeElement).toBe(wrapper.find('[data-action="uninstall-zevko"]').element);
    expect(hubApi.startUninstall).not.toHaveBeenCalled();
    wrapper.unmount();
  });

  it('a dismissed removal result comes back when a different reason arrives', async () => {
    const { wrapper, state } = mountApp({ zevko: zevkoRow({ uninstallOutcome: 'canceled', uninstallReason: 'You canceled.' }) });
    await flushPromises();
    expect(wrapper.text()).toContain('Removal canceled');
    await wrapper.findAll('button').find((b) => b.text() === 'Dismiss').trigger('click');
    expect(wrapper.text()).not.toContain('Removal canceled');
    state.zevko = zevkoRow({ uninstallOutcome: 'canceled', uninstallReason: 'Approval was declined.' });
    window.dispatchEvent(new Event('focus'));
    await flushPromises();
    expect(wrapper.text()).toContain('Approval was declined.');
    wrapper.unmount();
  });

  // Saxel, installed, reporting where it keeps its backups; removed by the
  // app hub as asked (the purge flag is what the dialog's box said).
  const saxelRow = (over = {}) => ({ productId: 'saxel', displayName: 'Saxel', offered: true, state: 'installed-current',
    truth: 'known', installation: 'installed', update: 'current', operation: 'idle', installedVersion: '1.0.0',
    availableVersion: '1.0.0', latestCheck: 'known', busy: false, busyHolder: '', failureKind: '', retrySafe: false,
    actions: { install: false, repair: false, open: true, update: false, checkForUpdates: true, uninstall: true,
      retry: false, cancel: false, refresh: true },
    extras: { storage_location: 'D:\\Backups' }, message: '', checkedAt: '', ...over });
  const removedSaxel = saxelRow({ state: 'available', installation: 'uninstalled', update: 'unknown',
    installedVersion: '', availableVersion: '', actions: { install: true, repair: false, open: false, update: false,
      checkForUpdates: false, uninstall: false, retry: false, cancel: false, refresh: true } });
  const withSaxel = () => catalogRecord({ catalog: { catalog_version: '1.0', revision: 3, products: [
    ...catalogRecord().catalog.products,
    { app: 'saxel', lifecycle: 'available', name: 'Saxel', summary: 'Desktop app.', platforms: ['windows'], assets: [],
      details: [], actions: ['install', 'launch', 'update', 'uninstall']
        .map((c) => ({ id: c, kind: 'managed', capability: c, label: c })) },
  ] } });
  function mountWithSaxel(zevko) {
    const appHub = { refresh: vi.fn(async () => appRuntime(saxelRow())),
      uninstallApp: vi.fn(async () => appRuntime(removedSaxel)), installApp: vi.fn(async () => appRuntime(saxelRow())) };
    const mounted = mountApp({ catalog: withSaxel(), zevko, apps: { saxel: saxelRow() }, appHub });
    appHub.uninstallApp.mockImplementation(async () => {
      mounted.state.apps = { saxel: removedSaxel };
      return appRuntime(removedSaxel);
    });
    return { ...mounted, appHub };
  }
  const results = (wrapper) => wrapper.findAll('#detail-workspace .result').map((r) => r.find('h2').text());
  const resultText = (wrapper) => wrapper.find('#detail-workspace .result p').text();
  const show = async (wrapper, id) => {
    await wrapper.find(`[data-product="${id}"] button`).trigger('click');
    await flushPromises();
  };
  async function removeSaxel(wrapper, purge) {
    await wrapper.find('[data-action="uninstall-app"]').trigger('click');
    await flushPromises();
    if (purge) await document.querySelector('[data-purge]').click();
    await flushPromises();
    document.querySelector('[data-dialog-confirm]').click();
    await flushPromises();
  }

  it('Zevko\'s removal result stays on Zevko\'s page', async () => {
    const { wrapper } = mountWithSaxel(zevkoRow({ installation: 'uninstalled', uninstallOutcome: 'removed',
      uninstallReason: 'Zevko was removed.' }));
    await flushPromises();
    await show(wrapper, 'zevko');
    expect(results(wrapper)).toEqual(['Zevko was removed']);
    await show(wrapper, 'saxel');
    expect(results(wrapper)).toEqual([]);
    await show(wrapper, 'kite');
    expect(results(wrapper)).toEqual([]);
    await show(wrapper, 'zevko');
    expect(results(wrapper)).toEqual(['Zevko was removed']);
    wrapper.unmount();
  });

  it.each([
    ['with its data', true, 'Saxel data stored on this PC is removed and cannot be recovered. ' +
      'Backups in the backup location chosen for Saxel are never removed, even when you remove Saxel data.'],
    ['keeping its data', false, 'Your Saxel data will remain for a later installation.'],
  ])('an app removed %s shows its own result on its own page', async (_n, purge, text) => {
    const { wrapper, appHub } = mountWithSaxel(zevkoRow({ installation: 'uninstalled', uninstallOutcome: 'removed',
      uninstallReason: 'Zevko was removed.' }));
    await flushPromises();
    await show(wrapper, 'saxel');
    await removeSaxel(wrapper, purge);
    expect(appHub.uninstallApp).toHaveBeenCalledWith('saxel', purge);
    expect(results(wrapper)).toEqual(['Saxel was removed']);
    expect(resultText(wrapper)).toBe(text);
    expect(wrapper.find('#detail-workspace .result').attributes('data-tone')).toBe('success');
    await show(wrapper, 'zevko');
    expect(results(wrapper)).toEqual(['Zevko was removed']);
    await show(wrapper, 'saxel');
    expect(results(wrapper)).toEqual(['Saxel was removed']);
    await wrapper.findAll('#detail-workspace button').find((b) => b.text() === 'Dismiss').trigger('click');
    expect(results(wrapper)).toEqual([]);
    wrapper.unmount();
  });

  it('an app removal that did not remove the app shows no removed result', async () => {
    const { wrapper, appHub, state } = mountWithSaxel(zevkoRow());
    const refused = saxelRow({ failureKind: 'purge-protected', message: 'Saxel was not removed.' });
    appHub.uninstallApp.mockImplementation(async () => {
      state.apps = { saxel: refused };
      return appRuntime(refused);
    });
    await flushPromises();
    await show(wrapper, 'saxel');
    await removeSaxel(wrapper, true);
    expect(results(wrapper)).toEqual([]);
    wrapper.unmount();
  });

  it.each([
    ['Down moves to the next row', 0, 'ArrowDown', 1],
    ['Down stays on the last row', 1, 'ArrowDown', 1],
    ['Up moves to the previous row', 1, 'ArrowUp', 0],
    ['End moves to the last row', 0, 'End', 1],
  ])('product rows by keyboard: %s', async (_n, from, key, to) => {
    const { wrapper } = mountApp();
    await flushPromises();
    const rows = wrapper.findAll('button.row');
    rows[from].element.focus();
    await rows[from].trigger('keydown', { key });
    expect(document.activeElement).toBe(rows[to].element);
    wrapper.unmount();
  });

  it.each([
    ['onboarding could not read its state', '', 'Onboarding state could not be read. Contact support.',
      'Onboarding state could not be read. Contact support.'],
    ['another window\'s install holds the change lock', '', 'Another onboarding action is already running.',
      'Another onboarding action is already running.'],
    ['a failed step keeps its own title', 'verification-failed', 'The Zevko installer could not be verified. Try again.',
      'The Zevko installer couldn’t be verified.'],
  ])('a failed Zevko installation: %s', async (_n, failureKind, reason, title) => {
    const { wrapper } = mountApp({ zevko: zevkoRow({ operation: 'install-failed', failureKind, reason,
      actions: { install: false, repair: false, open: false, update: false, checkForUpdates: false, uninstall: true,
        retry: false, cancel: true, refresh: true } }) });
    await flushPromises();
    expect(wrapper.find('.failure-view .detail-title').text()).toBe(title);
    expect(wrapper.find('.failure-view [role="alert"]').text()).toContain(title);
    wrapper.unmount();
  });

  // The hub answers an editor that would not open with its sentence as the
  // call's action error; the row itself still says Zevko is ready.
  it('an Open Zevko that failed says so in the Zevko detail', async () => {
    const { wrapper } = mountApp({ hub: { openZevko: vi.fn(async () => hubRuntime({ platform: 'windows', zevko: zevkoRow(),
      actionError: "Couldn't open the Zevko editor. Try again." })) } });
    await flushPromises();
    await wrapper.find('[data-action="open-zevko"]').trigger('click');
    await flushPromises();
    expect(wrapper.find('#detail-workspace [role="alert"]').text()).toBe("Couldn't open the Zevko editor. Try again.");
    wrapper.unmount();
  });

  it('an action error stays with the product it was raised for', async () => {
    const { wrapper } = mountApp({ hub: { openCatalogDestination: vi.fn(async () => ({ opened: false, retry: true,
      reason: 'This destination is unavailable. Try again.' })) } });
    await flushPromises();
    const alert = () => wrapper.find('#detail-workspace [role="alert"]');
    await wrapper.find('[data-product="kite"] button').trigger('click');
    await wrapper.find('[data-action="learn"]').trigger('click');
    await flushPromises();
    expect(alert().text()).toBe('This destination is unavailable. Try again.');
    await wrapper.find('[data-product="zevko"] button').trigger('click');
    expect(alert().exists()).toBe(false);
    await wrapper.find('[data-tab="my-apps"]').trigger('click');
    await flushPromises();
    expect(alert().exists()).toBe(false);
    await wrapper.find('[data-tab="apps"]').trigger('click');
    await wrapper.find('[data-product="kite"] button').trigger('click');
    expect(alert().text()).toBe('This destination is unavailable. Try again.');
    wrapper.unmount();
  });

  it('switches to My Apps and moves focus to that tab', async () => {
    const { wrapper } = mountApp();
    await flushPromises();
    await wrapper.find('[data-tab="my-apps"]').trigger('click');
    await flushPromises();
    expect(document.activeElement).toBe(wrapper.find('[data-tab="my-apps"]').element);
    expect(wrapper.find('#list-title').text()).toBe('My Apps');
    expect(wrapper.findAll('[data-product]').map((n) => n.attributes('data-product'))).toEqual(['zevko']);
    wrapper.unmount();
  });
});

describe('the first frame', () => {
  // The host's answer comes in a task of its own, as a fetch's does; a
  // page built after answered() has the list before any later task (the
  // next frame) runs.
  it('shows the stored catalog when the page is built after the early answer', async () => {
    const record = catalogRecord();
    const catalogApi = withEarlyLoad({ load: () => new Promise((resolve) => setTimeout(() => resolve(record), 0)),
      launchCheck: () => new Promise(() => {}), state: async () => record, refreshNow: async () => record });
    const hubApi = { snapshot: () => new Promise(() => {}), refresh: () => new Promise(() => {}) };
    await catalogApi.answered();
    const wrapper = mount(App, { attachTo: document.body, global: { provide: {
      productHub: hubApi, productCatalog: catalogApi, appHub: null, selfUpdate: null, shellInfo: null,
    } } });
    let tasked = false;
    setTimeout(() => { tasked = true; }, 0);
    for (let i = 0; i < 10; i += 1) await Promise.resolve();
    expect(tasked).toBe(false);
    expect(wrapper.find('[data-catalog-shown="true"]').exists()).toBe(true);
    expect(wrapper.findAll('[data-product] .row-name').map((n) => n.text())).toEqual(['Zevko', 'Kite']);
    wrapper.unmount();
  });
});
