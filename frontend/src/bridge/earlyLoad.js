// The catalog's first Load, asked for while the page is still being built:
// its answer travels while the page's code loads, so the list can be in the
// first frame instead of one round trip after it. The first load() takes
// that answer; every later one asks again.
import { realTimers } from '../controllers/timers.js';

// How long the page waits for that answer before it is built without it.
export const earlyAnswerLimit = 300;

export function withEarlyLoad(api) {
  const early = api.load();
  // Taken by the first load(); a failure unasked for is no page error.
  early.catch(() => {});
  let taken = false;
  return {
    ...api,
    load() {
      if (taken) return api.load();
      taken = true;
      return early;
    },
    // Resolves once the early answer is in, failed or not, or after limitMs:
    // a page built then draws the stored catalog in its first frame.
    answered(limitMs = earlyAnswerLimit, timers = realTimers) {
      return new Promise((resolve) => {
        const timer = timers.setTimeout(resolve, limitMs);
        early.then(() => {}, () => {}).then(() => {
          timers.clearTimeout(timer);
          resolve();
        });
      });
    },
  };
}
