// The page's clock and timers, replaced by fakes in tests.
export const realTimers = {
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (id) => globalThis.clearTimeout(id),
  now: () => Date.now(),
};

export const sleep = (timers, ms) => new Promise((resolve) => timers.setTimeout(resolve, ms));
