import { describe, expect, it } from 'vitest';
import { bridgePath, callByID } from './transport.js';
import { bind, modulePath } from './bindings.js';
import { methodID } from './identifier.js';

function fakeFetch(status, body) {
  const calls = [];
  const impl = async (url, init) => {
    calls.push({ url, init });
    return {
      ok: status >= 200 && status < 300,
      status,
      json: async () => {
        if (typeof body === 'string') throw new SyntaxError('not JSON');
        return body;
      },
    };
  };
  return { impl, calls };
}

describe('callByID', () => {
  it('posts the identifier and the arguments to its own origin', async () => {
    const fetch = fakeFetch(200, { result: { version: '1.2.3' } });
    await expect(callByID(42, ['saxel', true], fetch.impl)).resolves.toEqual({ version: '1.2.3' });
    expect(fetch.calls).toHaveLength(1);
    const { url, init } = fetch.calls[0];
    expect(url).toBe(bridgePath);
    expect(init.method).toBe('POST');
    expect(JSON.parse(init.body)).toEqual({ id: 42, args: ['saxel', true] });
  });

  it('resolves a null result', async () => {
    await expect(callByID(1, [], fakeFetch(200, { result: null }).impl)).resolves.toBeNull();
  });

  it.each([
    ['a refusal keeps its message and status', 404, { error: 'bindings: unknown method 7' }, 'bindings: unknown method 7', 404],
    ['an answer without JSON', 502, 'Bad Gateway', 'bound call 7 answered no JSON (502)', 502],
    ['a 200 answer without a result', 200, { nothing: true }, 'bound call 7 failed', 200],
  ])('rejects %s', async (_name, status, body, message, wantStatus) => {
    const failure = callByID(7, [], fakeFetch(status, body).impl);
    await expect(failure).rejects.toMatchObject({ name: 'BridgeError', message, status: wantStatus });
  });
});

describe('bind', () => {
  it('calls by the identifier of the method under the build module path', async () => {
    const seen = [];
    const about = bind('shell', 'Info', 'About', async (id, args) => {
      seen.push({ id, args });
      return 'ok';
    });
    await expect(about('x', 2)).resolves.toBe('ok');
    expect(seen).toEqual([{ id: methodID(modulePath, 'shell', 'Info', 'About'), args: ['x', 2] }]);
    expect(about.id).toBe(seen[0].id);
  });
});
