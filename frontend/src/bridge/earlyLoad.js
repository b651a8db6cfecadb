// The catalog's first Load. The host writes its launch snapshot into the
// document it serves: the first load() takes that one, with no round trip,
// so the list is in the page's first frame. Without it (a host that does
// not write it), Load is asked for while the page is still being built, and
// its answer travels while the page's code loads. Every later load() asks
// again.
import { completeCatalogSnapshot } from './records.js';
import { realTimers } from '../controllers/timers.js';

export const inlinedSnapshotID = 'catalog-snapshot';

// The snapshot in the document, completed as a bound answer is; null when
// there is none or it is no JSON.
export function inlinedCatalogSnapshot(doc = globalThis.document) {
  const element = doc?.getElementById?.(inlinedSnapshotID);
  if (!element) return null;
  try {
    const value = JSON.parse(element.textContent);
    return value !== null && typeof value === 'object' ? completeCatalogSnapshot(value) : null;
  } catch {
    return null;
  }
}

// How long the page waits for that answer before it is built without it.
export const earlyAnswerLimit = 300;

export function withEarlyLoad(api, inlined = null) {
  if (inlined) return withInlinedLoad(api, inlined);
  const early = api.load();
  // Taken by the first load(); a failure unasked for is no page error.
  early.catch(() => {});
  return {
    ...api,
    load: firstLoadFrom(api, early),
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

function withInlinedLoad(api, inlined) {
  return {
    ...api,
    load: firstLoadFrom(api, Promise.resolve(inlined)),
    answered: () => Promise.resolve(),
  };
}

// A load() whose first call answers with first, and every later one asks.
function firstLoadFrom(api, first) {
  let taken = false;
  return () => {
    if (taken) return api.load();
    taken = true;
    return first;
  };
}
