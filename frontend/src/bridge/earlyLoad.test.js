import { describe, expect, it } from 'vitest';
import { withEarlyLoad } from './earlyLoad.js';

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
