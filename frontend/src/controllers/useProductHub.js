// Holds the Zevko row, the app rows and navigation, and runs every user
// action. Nothing is pushed from the program: the controller reads through
// one lane, polls while something is in progress and reconnects on a
// schedule while Zevko cannot be confirmed. Generations drop overtaken hub
// results; per-app write counters drop app results that raced an action.
import { computed, ref, watch } from 'vue';
import { isUnbound } from '../bridge/transport.js';
import { appsFilters, myAppsFilters, projectProducts } from '../model/productState.js';
import { announcementFor } from './announcements.js';
import { realTimers } from './timers.js';

export const operationPoll = 750;
export const appPoll = 750;
export const reconnectDelays = [1000, 2000, 4000, 8000, 15000];
export const reconnectEvery = 30000;
export const connectionThreshold = 30000;
export const actionFailed = 'Quorvantide could not complete that action. Check the product status and try again.';
export const destinationFailed = 'Quorvantide could not open that website destination.';

const zevkoCalls = {
  'install-local': 'startInstall', 'repair-zevko': 'startInstall', 'retry-install': 'retryInstall',
  'cancel-install': 'cancelInstall', 'open-zevko': 'openZevko', 'check-for-updates': 'checkForUpdates',
  'install-update': 'installUpdate', 'uninstall-zevko': 'startUninstall',
};
const appCalls = {
  'install-app': 'installApp', 'repair-app': 'installApp', 'open-app': 'openApp', 'check-updates': 'checkForUpdates',
  'update-app': 'updateApp', 'refresh-app': 'refresh', 'uninstall-app': 'uninstallApp',
};

const transient = (z) => z.operation === 'uninstalling' ||
  (z.truth === 'known' && (z.operation === 'installing' || z.operation === 'updating' || z.update === 'updating'));

export function useProductHub({ hub, appHub = null, catalogSnapshot, timers = realTimers, page = globalThis }) {
  const zevkoRuntime = ref({ truth: 'unknown' });
  const platform = ref('unknown');
  const appRuntimes = ref({});
  const appsReported = ref(false);
  // Whether the hub has answered once (a snapshot, or that it cannot): until
  // then nothing is known to be missing, only not yet asked.
  const hubReported = ref(false);
  const connectionPhase = ref('settled');
  const statusAnnouncement = ref('Connecting to Zevko…');
  const pending = ref(false);
  const actionPending = ref(false);
  const actionError = ref('');
  const actionErrorProduct = ref(null);
  const appActionId = ref(null);
  const lastAppActions = ref({});
  const checkingApps = ref(new Set());
  const destination = ref('apps');
  const appsFilter = ref('all');
  const myAppsFilter = ref('all-installed');
  const selectedIds = ref({ apps: 'zevko', 'my-apps': 'zevko' });

  let started = false;
  let disposed = false;
  let generation = 0;
  let lastApplied = 0;
  const writeCounters = {};
  let queuedReason = null;
  let reconnectTimer = null;
  let reconnectIndex = 0;
  let delayTimer = null;
  let operationTimer = null;
  let appTimer = null;
  let appsRunning = false;
  let appsAgain = false;
  let actionEpoch = 0;
  let announcementKey = null;
  let hubAbsent = false;
  const stopWatchers = [];

  const snapshot = computed(() => projectProducts({
    zevko: zevkoRuntime.value,
    connectionPhase: connectionPhase.value === 'settled' ? 'none' : connectionPhase.value,
    platform: platform.value,
    products: catalogSnapshot.value.catalog.products,
    updateRequiredApps: catalogSnapshot.value.updateRequiredApps,
    appRuntimes: appRuntimes.value,
    lastAppActions: lastAppActions.value,
    appsReported: appsReported.value,
    checkingApps: checkingApps.value,
  }));

  const listedProducts = computed(() => (destination.value === 'apps'
    ? snapshot.value.products.filter(appsFilters[appsFilter.value])
    : snapshot.value.myApps.products.filter(myAppsFilters[myAppsFilter.value])));
  const selectedProduct = computed(() => {
    const list = listedProducts.value;
    return list.find((p) => p.id === selectedIds.value[destination.value]) ?? list[0] ?? null;
  });
  // An action's error belongs to the product it was raised for: it is shown
  // only while that product is the one on screen.
  const selectedActionError = computed(() => (selectedProduct.value && selectedProduct.value.id === actionErrorProduct.value
    ? actionError.value : ''));
  const setActionError = (productId, text) => {
    actionError.value = text;
    actionErrorProduct.value = text ? productId : null;
  };

  const visible = () => page.document?.visibilityState !== 'hidden';
  const clear = (t) => { if (t !== null) timers.clearTimeout(t); return null; };
  const setChecking = (ids, on) => {
    const next = new Set(checkingApps.value);
    for (const id of ids) (on ? next.add(id) : next.delete(id));
    checkingApps.value = next;
  };

  // --- Connection episodes and reconnects ---------------------------------

  function beginEpisode() {
    connectionPhase.value = 'connecting';
    statusAnnouncement.value = 'Connecting to Zevko…';
    reconnectIndex = 0;
    delayTimer = clear(delayTimer);
    delayTimer = timers.setTimeout(() => {
      delayTimer = null;
      if (zevkoRuntime.value.truth !== 'known') {
        connectionPhase.value = 'delayed';
        statusAnnouncement.value = 'Zevko is taking longer than expected.';
      }
    }, connectionThreshold);
  }

  function settle() {
    connectionPhase.value = 'settled';
    delayTimer = clear(delayTimer);
    reconnectTimer = clear(reconnectTimer);
    reconnectIndex = 0;
  }

  function scheduleReconnect() {
    if (!started || disposed || hubAbsent || !visible() || zevkoRuntime.value.truth === 'known' || reconnectTimer !== null) return;
    const delay = reconnectIndex < reconnectDelays.length ? reconnectDelays[reconnectIndex] : reconnectEvery;
    reconnectTimer = timers.setTimeout(() => {
      reconnectTimer = null;
      reconnectIndex += 1;
      refresh('reconnect');
    }, delay);
  }

  function applyZevko(runtime, authoritative) {
    zevkoRuntime.value = runtime.zevko;
    platform.value = runtime.platform;
    const { key, text } = announcementFor(runtime.zevko);
    if (announcementKey === null && authoritative) {
      announcementKey = key;
    } else if (key !== announcementKey) {
      announcementKey = key;
      if (text) statusAnnouncement.value = text;
    }
    if (runtime.zevko.truth === 'known') settle();
    else if (connectionPhase.value === 'settled' && !hubAbsent) beginEpisode();
    scheduleReconnect();
  }

  // --- Requests and commits -------------------------------------------------

  const beginRequest = () => ({ generation: ++generation, counters: { ...writeCounters } });
  const unmoved = (req, id) => (writeCounters[id] ?? 0) === (req.counters[id] ?? 0);

  function mergeApps(req, apps = {}) {
    const next = {};
    for (const [id, row] of Object.entries(appRuntimes.value)) {
      if (!unmoved(req, id)) next[id] = row;
    }
    for (const [id, row] of Object.entries(apps)) {
      if (unmoved(req, id)) next[id] = row;
    }
    appRuntimes.value = next;
    appsReported.value = true;
  }

  function commit(req, runtime) {
    if (req.generation < lastApplied) return false;
    lastApplied = req.generation;
    hubReported.value = true;
    mergeApps(req, runtime.apps);
    applyZevko(runtime, true);
    scheduleAppPoll();
    return true;
  }

  function commitUnavailable(req, err) {
    if (req.generation < lastApplied) return;
    lastApplied = req.generation;
    hubReported.value = true;
    if (isUnbound(err)) {
      // This build binds no hub: there is nothing to reconnect to, and no
      // app list will ever come.
      hubAbsent = true;
      appsReported.value = true;
      settle();
    }
    applyZevko({ platform: platform.value, zevko: { truth: 'unreachable' } }, false);
  }

  // --- The read lane ---------------------------------------------------------

  async function refresh(reason = 'manual') {
    if (disposed) return;
    if (pending.value) {
      queuedReason = reason;
      return;
    }
    reconnectTimer = clear(reconnectTimer);
    pending.value = true;
    const req = beginRequest();
    let appsDone = false;
    let seed = null;
    if (reason !== 'operation-complete' && reason !== 'reconnect' && appHub) {
      appsDone = true;
      if (appsReported.value) {
        refreshApps();
      } else {
        // Seed the app rows from the last snapshot, unless something newer
        // lands first, so that the refresh has rows to check.
        seed = hub.snapshot().then((r) => {
          if (lastApplied < req.generation && r.apps) mergeApps(req, r.apps);
        }, () => {}).then(() => refreshApps());
      }
    }
    try {
      const runtime = await hub.refresh(reason);
      commit(req, runtime);
      scheduleOperationPoll();
      if (!appsDone && appHub) refreshApps();
    } catch (err) {
      commitUnavailable(req, err);
    } finally {
      if (seed) await seed;
      pending.value = false;
      runQueued();
    }
  }

  function runQueued() {
    if (queuedReason === null || disposed) return;
    const next = queuedReason;
    queuedReason = null;
    refresh(next);
  }

  function scheduleOperationPoll() {
    if (disposed || operationTimer !== null || !transient(zevkoRuntime.value)) return;
    operationTimer = timers.setTimeout(pollOperation, operationPoll);
  }

  async function pollOperation() {
    operationTimer = null;
    if (disposed) return;
    if (pending.value) {
      scheduleOperationPoll();
      return;
    }
    const was = transient(zevkoRuntime.value);
    pending.value = true;
    const req = beginRequest();
    try {
      commit(req, await hub.snapshot());
    } catch (err) {
      commitUnavailable(req, err);
    } finally {
      pending.value = false;
    }
    if (was && !transient(zevkoRuntime.value)) queuedReason = 'operation-complete';
    else scheduleOperationPoll();
    runQueued();
  }

  // --- Apps ------------------------------------------------------------------

  async function refreshApps() {
    if (!appHub || disposed || actionPending.value) return;
    if (appsRunning) {
      appsAgain = true;
      return;
    }
    appsRunning = true;
    do {
      appsAgain = false;
      const ids = Object.values(appRuntimes.value).filter((a) => a.offered && !a.busy).map((a) => a.productId);
      const epoch = actionEpoch;
      const counters = { ...writeCounters };
      setChecking(ids, true);
      await Promise.allSettled(ids.map(async (id) => {
        const row = await appHub.refresh(id);
        if (epoch === actionEpoch && !actionPending.value && (writeCounters[id] ?? 0) === (counters[id] ?? 0)) {
          appRuntimes.value = { ...appRuntimes.value, [id]: row };
        }
      }));
      setChecking(ids, false);
    } while (appsAgain && !disposed);
    appsRunning = false;
    scheduleAppPoll();
  }

  function scheduleAppPoll() {
    if (disposed || appTimer !== null || hubAbsent) return;
    const apps = Object.values(appRuntimes.value);
    if (!appActionId.value && !apps.some((a) => a.busy || a.latestCheck === 'checking')) return;
    appTimer = timers.setTimeout(async () => {
      appTimer = null;
      const req = beginRequest();
      try {
        const runtime = await hub.snapshot();
        if (req.generation >= lastApplied) mergeApps(req, runtime.apps);
      } catch {
        // The next poll or refresh tries again.
      }
      scheduleAppPoll();
    }, appPoll);
  }

  // --- User actions ------------------------------------------------------------

  async function runZevkoAction(actionId) {
    if (actionId === 'refresh-product-status' || actionId === 'retry-connection') {
      await refresh('manual');
      return;
    }
    const method = zevkoCalls[actionId];
    if (!method || actionPending.value) return;
    actionPending.value = true;
    setActionError(null, '');
    const req = beginRequest();
    try {
      const runtime = await hub[method]();
      commit(req, runtime);
      setActionError('zevko', runtime.actionError ?? '');
      scheduleOperationPoll();
    } catch {
      if (req.generation === generation) setActionError('zevko', actionFailed);
    } finally {
      actionPending.value = false;
    }
  }

  async function runAppAction(view, action, purge = false) {
    const method = appCalls[action.id];
    if (!appHub || !method || actionPending.value) return;
    if (action.id === 'uninstall-app' &&
      ![view.actions.primary, ...view.actions.secondary].some((a) => a && a.id === 'uninstall-app' && a.enabled)) return;
    const id = action.appId;
    actionPending.value = true;
    setActionError(null, '');
    actionEpoch += 1;
    appActionId.value = id;
    lastAppActions.value = { ...lastAppActions.value, [id]: action.id };
    scheduleAppPoll();
    try {
      const row = action.id === 'uninstall-app' ? await appHub.uninstallApp(id, purge) : await appHub[method](id);
      writeCounters[id] = (writeCounters[id] ?? 0) + 1;
      appRuntimes.value = { ...appRuntimes.value, [id]: row };
    } catch {
      setActionError(id, actionFailed);
    } finally {
      actionPending.value = false;
      appActionId.value = null;
    }
  }

  async function openDestination(action) {
    if (actionPending.value) return;
    const { productID, actionID } = action.catalogDestination;
    actionPending.value = true;
    setActionError(null, '');
    try {
      const result = await hub.openCatalogDestination(productID, actionID);
      if (!result.opened) setActionError(productID, result.reason || destinationFailed);
    } catch {
      setActionError(productID, destinationFailed);
    } finally {
      actionPending.value = false;
    }
  }

  // Runs an action of a product view; a disabled one, or any while another
  // runs, does nothing.
  function runAction(view, action, { purge = false } = {}) {
    if (!action || !action.enabled || actionPending.value) return Promise.resolve();
    if (action.catalogDestination) return openDestination(action);
    if (action.appId) return runAppAction(view, action, purge);
    return runZevkoAction(action.id);
  }

  // --- Navigation --------------------------------------------------------------

  function select(id) {
    selectedIds.value = { ...selectedIds.value, [destination.value]: id };
  }

  // --- Lifecycle -----------------------------------------------------------------

  const listeners = {
    visibilitychange: () => {
      reconnectTimer = clear(reconnectTimer);
      if (visible()) refresh('visibility');
    },
    focus: () => {
      if (!visible()) return;
      reconnectTimer = clear(reconnectTimer);
      refresh('focus');
    },
    online: () => {
      if (!visible()) return;
      reconnectTimer = clear(reconnectTimer);
      refresh('online');
    },
  };

  function start() {
    if (started) return;
    started = true;
    page.document?.addEventListener('visibilitychange', listeners.visibilitychange);
    page.addEventListener?.('focus', listeners.focus);
    page.addEventListener?.('online', listeners.online);
    stopWatchers.push(watch(() => catalogSnapshot.value.catalog.products
      .filter((p) => p.lifecycle === 'available' && p.actions.some((a) => a.kind === 'managed' &&
        (a.capability === 'install' || a.capability === 'update')))
      .map((p) => p.app).sort().join(','), () => refreshApps()));
    if (zevkoRuntime.value.truth !== 'known') beginEpisode();
    refresh('startup');
  }

  function dispose() {
    disposed = true;
    page.document?.removeEventListener('visibilitychange', listeners.visibilitychange);
    page.removeEventListener?.('focus', listeners.focus);
    page.removeEventListener?.('online', listeners.online);
    for (const stop of stopWatchers.splice(0)) stop();
    reconnectTimer = clear(reconnectTimer);
    delayTimer = clear(delayTimer);
    operationTimer = clear(operationTimer);
    appTimer = clear(appTimer);
  }

  return {
    snapshot, zevkoRuntime, platform, appRuntimes, appsReported, hubReported, connectionPhase, statusAnnouncement, pending,
    actionPending, actionError, actionErrorProduct, selectedActionError, appActionId, lastAppActions, checkingApps,
    destination, appsFilter, myAppsFilter,
    selectedIds, listedProducts, selectedProduct, start, dispose, refresh, refreshApps, runAction, select,
  };
}
