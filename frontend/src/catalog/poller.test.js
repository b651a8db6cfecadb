import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { pollIdle, pollWhileChecking, startCatalogPolling } from './poller.js';

function fakeApi(states) {
  const calls = [];
  let i = 0;
  const answer = (name, snapshot) => async () => {
    calls.push(name);
    if (snapshot instanceof Error) throw snapshot;
    return snapshot;
  };
  return {
    calls,
    api: {
      load: answer('load', { state: 'loading', checking: false }),
      launchCheck: answer('launchCheck', { state: 'loading', checking: true }),
      state: async () => {
        calls.push('state');
        const s = states[Math.min(i++, states.length - 1)];
        if (s instanceof Error) throw s;
        return s;
      },
    },
  };
}

describe('startCatalogPolling', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('loads, starts the check, then polls faster while checking', async () => {
    const ready = { state: 'ready', checking: false };
    const { api, calls } = fakeApi([{ state: 'loading', checking: true }, ready, ready]);
    const seen = [];
    const stop = startCatalogPolling(api, (s) => seen.push(s.state), () => {});
    await vi.advanceTimersByTimeAsync(0);
    expect(calls).toEqual(['load', 'launchCheck']);
    await vi.advanceTimersByTimeAsync(pollWhileChecking);
    expect(calls).toEqual(['load', 'launchCheck', 'state']);
    await vi.advanceTimersByTimeAsync(pollWhileChecking);
    expect(calls.length).toBe(4);
    await vi.advanceTimersByTimeAsync(pollIdle - 1);
    expect(calls.length).toBe(4);
    await vi.advanceTimersByTimeAsync(1);
    expect(calls.length).toBe(5);
    expect(seen).toEqual(['loading', 'loading', 'loading', 'ready', 'ready']);
    stop();
    await vi.advanceTimersByTimeAsync(10 * pollIdle);
    expect(calls.length).toBe(5);
  });

  it('reports a failed call and keeps polling', async () => {
    const { api, calls } = fakeApi([new Error('down'), { state: 'ready', checking: false }]);
    const failures = [];
    const stop = startCatalogPolling(api, () => {}, (err) => failures.push(err.message));
    await vi.advanceTimersByTimeAsync(pollWhileChecking);
    await vi.advanceTimersByTimeAsync(pollIdle);
    expect(failures).toEqual(['down']);
    expect(calls.filter((c) => c === 'state').length).toBe(2);
    stop();
  });
});
