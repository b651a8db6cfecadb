// The one facility of the host that the page uses: call a bound method by
// its identifier with positional JSON arguments. The call is a POST to the
// page's own origin; the host answers {"result": ...} or, for a refused or
// failed call, {"error": "..."} with a status other than 200.

export const bridgePath = '/__bridge/call';

export class BridgeError extends Error {
  constructor(message, status) {
    super(message);
    this.name = 'BridgeError';
    this.status = status;
  }
}

export async function callByID(id, args = [], fetchImpl = globalThis.fetch) {
  const response = await fetchImpl(bridgePath, {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ id, args }),
    credentials: 'same-origin',
    cache: 'no-store',
  });
  let body;
  try {
    body = await response.json();
  } catch {
    throw new BridgeError(`bound call ${id} answered no JSON (${response.status})`, response.status);
  }
  if (!response.ok || body === null || typeof body !== 'object' || !('result' in body)) {
    const message = body && typeof body.error === 'string' ? body.error : `bound call ${id} failed`;
    throw new BridgeError(message, response.status);
  }
  return body.result;
}

// The host refuses an identifier that names no bound method with 404: the
// service is not part of this build.
export function isUnbound(err) {
  return err instanceof BridgeError && err.status === 404;
}
