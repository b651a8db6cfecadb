// The page's clock and timers, replaced by fakes in tests.
export const realTimers = {
  setTimeout: (fn, ms) => globalThis.setTimeout(fn, ms),
  clearTimeout: (id) => globalThis.clearTimeout(id),
  now: () => Date.now(),
  // Resolves once the next frame has been drawn (a task queued from its
  // animation-frame callback runs after the paint), or after limitMs when
  // no frame comes (a hidden page draws none).
  afterFrame: (limitMs) => new Promise((resolve) => {
    const timer = globalThis.setTimeout(resolve, limitMs);
    globalThis.requestAnimationFrame?.(() => globalThis.setTimeout(() => {
      globalThis.clearTimeout(timer);
      resolve();
    }, 0));
  }),
};

export const sleep = (timers, ms) => new Promise((resolve) => timers.setTimeout(resolve, ms));
