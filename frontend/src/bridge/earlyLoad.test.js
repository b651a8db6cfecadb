import { describe, expect, it, vi } from 'vitest';
import { inlinedCatalogSnapshot, withEarlyLoad } from './earlyLoad.js';

// A catalog API that records its calls and answers them in turn.
function recordingApi(answers) {
  const calls = [];
  const api = {
    load: () => {
      calls.push('load');
      const answer = answers.shift();
      return answer instanceof Error ? Promise.reject(answer) : Promise.resolve(answer);
    },
    launchCheck: async () => {
      calls.push('launchCheck');
      return 'checking';
    },
  };
  return { api, calls };
}

describe('withEarlyLoad', () => {
  it('asks for the load at once and hands its answer to the first load only', async () => {
    const { api, calls } = recordingApi(['first', 'second']);
    const early = withEarlyLoad(api);
    expect(calls).toEqual(['load']);
    expect(await early.load()).toBe('first');
    expect(calls).toEqual(['load']);
    expect(await early.load()).toBe('second');
    expect(await early.launchCheck()).toBe('checking');
    expect(calls).toEqual(['load', 'load', 'launchCheck']);
  });

  it('gives a failed early load to the first load, and the next one asks again', async () => {
    const { api, calls } = recordingApi([new Error('host gone'), 'again']);
    const early = withEarlyLoad(api);
    await new Promise((resolve) => setTimeout(resolve, 0));
    await expect(early.load()).rejects.toThrow('host gone');
    expect(await early.load()).toBe('again');
    expect(calls).toEqual(['load', 'load']);
  });
});

describe('answered', () => {
  // A load whose answer the test gives; timers are the test's own.
  function heldApi() {
    let settle;
    const api = { load: () => new Promise((resolve, reject) => { settle = { resolve, reject }; }) };
    return { api, settle: () => settle };
  }
  const fakeTimers = () => {
    const pending = new Map();
    let next = 0;
    return {
      setTimeout: (fn, ms) => { pending.set(++next, { fn, ms }); return next; },
      clearTimeout: (id) => pending.delete(id),
      fire: () => { for (const [id, { fn }] of pending) { pending.delete(id); fn(); } },
      pending,
    };
  };
  const settledYet = async (promise) => {
    let done = false;
    promise.then(() => { done = true; });
    for (let i = 0; i < 5; i += 1) await Promise.resolve();
    return done;
  };

  it.each([
    ['an answer', (s) => s.resolve('stored')],
    ['a failure', (s) => s.reject(new Error('host gone'))],
  ])('waits for %s of the early load and then drops its limit', async (_name, give) => {
    const { api, settle } = heldApi();
    const timers = fakeTimers();
    const early = withEarlyLoad(api);
    const answered = early.answered(300, timers);
    expect([...timers.pending.values()].map((t) => t.ms)).toEqual([300]);
    expect(await settledYet(answered)).toBe(false);
    give(settle());
    expect(await settledYet(answered)).toBe(true);
    expect(timers.pending.size).toBe(0);
  });

  it('gives up at its limit when no answer comes, and the first load still takes the answer', async () => {
    const { api, settle } = heldApi();
    const timers = fakeTimers();
    const early = withEarlyLoad(api);
    const answered = early.answered(300, timers);
    timers.fire();
    expect(await settledYet(answered)).toBe(true);
    const first = early.load();
    settle().resolve('late');
    expect(await first).toBe('late');
  });

  it('waits on the real clock by default', async () => {
    vi.useFakeTimers();
    try {
      const { api } = heldApi();
      const answered = withEarlyLoad(api).answered();
      expect(await settledYet(answered)).toBe(false);
      vi.advanceTimersByTime(299);
      expect(await settledYet(answered)).toBe(false);
      vi.advanceTimersByTime(1);
      expect(await settledYet(answered)).toBe(true);
    } finally {
      vi.useRealTimers();
    }
  });
});

describe('the snapshot the document carries', () => {
  // A document with the host's element holding text.
  const documentWith = (text) => {
    const doc = document.implementation.createHTMLDocument('t');
    const element = doc.createElement('script');
    element.type = 'application/json';
    element.id = 'catalog-snapshot';
    element.textContent = text;
    doc.head.append(element);
    return doc;
  };

  it('is taken by the first load, with no Load asked for, and the next load asks', async () => {
    const { api, calls } = recordingApi(['second']);
    const inlined = { state: 'ready', catalog: { revision: 7, products: [] } };
    const early = withEarlyLoad(api, inlined);
    await early.answered();
    expect(calls).toEqual([]);
    expect(await early.load()).toBe(inlined);
    expect(calls).toEqual([]);
    expect(await early.load()).toBe('second');
    expect(await early.launchCheck()).toBe('checking');
    expect(calls).toEqual(['load', 'launchCheck']);
  });

  it('is read from the element, escapes undone and completed as a bound answer', () => {
    // As the host writes it: every "<", ">" and "&" and U+2028 as an escape.
    const doc = documentWith('{"state":"ready","catalog":{"catalog_version":"1.0","revision":3,"products":'
      + '[{"app":"zevko","name":"Zevko\\u003c/script\\u003e \\u0026 \\u2028"}]},"preview":true}');
    const snapshot = inlinedCatalogSnapshot(doc);
    expect(snapshot.state).toBe('ready');
    expect(snapshot.preview).toBe(true);
    expect(snapshot.catalog.revision).toBe(3);
    expect(snapshot.catalog.products[0].name).toBe('Zevko</script> & \u2028');
    expect(snapshot.catalog.products[0].actions).toEqual([]);
    expect(snapshot.updateRequiredApps).toEqual([]);
  });

  it.each([
    ['no element', null],
    ['no JSON', '{"state":'],
    ['no object', '"ready"'],
    ['null', 'null'],
  ])('is absent with %s', (_name, text) => {
    const doc = text === null ? document.implementation.createHTMLDocument('t') : documentWith(text);
    expect(inlinedCatalogSnapshot(doc)).toBe(null);
  });
});
