// Keeps the catalog snapshot current: loads the launch snapshot, starts the
// launch check and then polls State, every 500 ms while a check runs and
// every second otherwise, until stopped. A failed call is reported and the
// polling goes on.
export const pollWhileChecking = 500;
export const pollIdle = 1000;

export function startCatalogPolling(api, onSnapshot, onFailure, timers = globalThis) {
  let stopped = false;
  let timer = null;

  const deliver = (snapshot) => {
    if (!stopped) onSnapshot(snapshot);
    return snapshot;
  };
  const schedule = (snapshot) => {
    if (stopped) return;
    const delay = snapshot && snapshot.checking ? pollWhileChecking : pollIdle;
    timer = timers.setTimeout(poll, delay);
  };
  async function poll() {
    let snapshot = null;
    try {
      snapshot = deliver(await api.state());
    } catch (err) {
      if (!stopped) onFailure(err);
    }
    schedule(snapshot);
  }

  (async () => {
    let snapshot = null;
    try {
      deliver(await api.load());
      snapshot = deliver(await api.launchCheck());
    } catch (err) {
      if (!stopped) onFailure(err);
    }
    schedule(snapshot);
  })();

  return () => {
    stopped = true;
    if (timer !== null) timers.clearTimeout(timer);
  };
}
