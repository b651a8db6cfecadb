// Holds the catalog snapshot: loads it, starts the launch check and polls
// until it ends or its limit passes, then reads the state every second.
import { ref } from 'vue';
import { realTimers, sleep } from './timers.js';

export const launchCheckLimit = 60000;
export const launchCheckPoll = 500;
// How long the launch check waits for the frame that shows the stored catalog.
export const firstFrameLimit = 250;
export const statePoll = 1000;
export const upToDateNotice = 3000;
export const unavailableReason = 'Catalog unavailable. Try again.';

export function initialCatalogSnapshot() {
  return { state: 'loading', catalog: { catalog_version: '1.0', revision: 0, products: [] }, updateRequiredApps: [],
    highestAccepted: 0, checking: false, retry: false, reason: '', preview: false, refreshBlocked: false,
    refreshBlockReason: '' };
}

function unavailableForm(snapshot) {
  return { ...snapshot, state: snapshot.catalog.revision > 0 ? 'update-unavailable' : 'unavailable', checking: false,
    retry: true, reason: unavailableReason };
}

export function useProductCatalog(api, timers = realTimers) {
  const snapshot = ref(initialCatalogSnapshot());
  const refreshing = ref(false);
  const upToDate = ref(false);
  let stopped = false;
  let pollTimer = null;
  let noticeTimer = null;
  // Set when the launch check ran past its limit: a service still
  // "checking" must not bring the checking form back.
  let launchTimedOut = false;

  function apply(next) {
    if (launchTimedOut && next.checking) return;
    launchTimedOut = false;
    snapshot.value = next;
  }

  function schedulePoll() {
    if (stopped) return;
    pollTimer = timers.setTimeout(async () => {
      pollTimer = null;
      if (!refreshing.value) {
        try {
          const next = await api.state();
          if (!stopped && !refreshing.value) apply(next);
        } catch {
          // A failed read changes nothing; the next one may answer.
        }
      }
      schedulePoll();
    }, statePoll);
  }

  async function start() {
    try {
      snapshot.value = await api.load();
      // The stored catalog is drawn first: a call on its way holds back the
      // window's next frame until its answer.
      if (timers.afterFrame) await timers.afterFrame(firstFrameLimit);
      if (stopped) return;
      snapshot.value = await api.launchCheck();
      const began = timers.now();
      while (snapshot.value.checking && !stopped && timers.now() - began < launchCheckLimit) {
        await sleep(timers, launchCheckPoll);
        if (stopped) return;
        snapshot.value = await api.state();
      }
      if (snapshot.value.checking) {
        snapshot.value = unavailableForm(snapshot.value);
        launchTimedOut = true;
      }
    } catch {
      if (stopped) return;
      snapshot.value = unavailableForm(snapshot.value);
    }
    schedulePoll();
  }

  function hideNotice() {
    if (noticeTimer !== null) timers.clearTimeout(noticeTimer);
    noticeTimer = null;
    upToDate.value = false;
  }

  async function refresh() {
    if (refreshing.value || snapshot.value.refreshBlocked) return;
    hideNotice();
    const revision = snapshot.value.catalog.revision;
    refreshing.value = true;
    try {
      const next = await api.refreshNow();
      launchTimedOut = false;
      snapshot.value = next;
      if (next.state === 'ready' && next.catalog.revision === revision && !next.refreshBlocked && !stopped) {
        upToDate.value = true;
        noticeTimer = timers.setTimeout(hideNotice, upToDateNotice);
      }
    } catch {
      snapshot.value = unavailableForm(snapshot.value);
    } finally {
      refreshing.value = false;
    }
  }

  function stop() {
    stopped = true;
    if (pollTimer !== null) timers.clearTimeout(pollTimer);
    pollTimer = null;
    hideNotice();
  }

  return { snapshot, refreshing, upToDate, start, refresh, stop };
}
