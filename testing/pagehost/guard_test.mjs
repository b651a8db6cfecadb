// The page guard itself: a page that opens a WebSocket beyond loopback
// fails the run, one on loopback passes it. Each case is a run of its own
// (this script again, with --socket), as a page test would be, so that
// what one case asked for cannot fail the other.
//   node guard_test.mjs --chromium <chromium>
import { spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import { createServer } from 'node:http';
import { fileURLToPath } from 'node:url';
import { Checks, expect, launchBrowser, parseOptions, privateFolder } from './harness.mjs';

const opts = parseOptions('guard_test', ['chromium']);

if (opts.socket) {
  // One run: a page opens the socket, and the run ends once the browser
  // has reported it (and, when loopback's own server answers it, once it
  // is open).
  const checks = new Checks('guard_test');
  const profile = privateFolder('quorvantide-guard-');
  const context = await launchBrowser(opts.chromium, profile.path);
  try {
    await checks.check('the page opens its socket', async () => {
      const page = context.pages()[0] ?? (await context.newPage());
      const [socket] = await Promise.all([page.waitForEvent('websocket', { timeout: 15000 }),
        page.evaluate((url) => { window.socket = new WebSocket(url); }, opts.socket)]);
      expect(socket.url() === opts.socket, `the browser reported ${socket.url()}`);
      if (opts.open) {
        await page.evaluate(() => new Promise((resolve, reject) => {
          if (window.socket.readyState === WebSocket.OPEN) resolve();
          window.socket.addEventListener('open', resolve);
          window.socket.addEventListener('error', () => reject(new Error('the socket failed')));
        }));
      }
      await page.evaluate(() => window.socket.close());
    });
  } finally {
    await context.close();
    profile.remove();
  }
  process.exit(checks.finish());
}

// A WebSocket server on loopback: the handshake's answer, then silence.
const server = createServer((_request, response) => response.writeHead(404).end());
server.on('upgrade', (request, socket) => {
  const accept = createHash('sha1').update(`${request.headers['sec-websocket-key']}258EAFA5-E914-47DA-95CA-C5AB0DC85B11`)
    .digest('base64');
  socket.on('error', () => {});
  socket.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
    `Sec-WebSocket-Accept: ${accept}\r\n\r\n`);
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const loopback = `ws://127.0.0.1:${server.address().port}/feed`;

const checks = new Checks('guard_test');
const cases = [
  ['a WebSocket to an address beyond loopback fails the run', 'ws://192.0.2.1/feed', [], 1],
  ['a WebSocket to a name beyond loopback fails the run', 'wss://updates.example.com/feed', [], 1],
  ['a WebSocket on loopback passes the run', loopback, ['--open', 'yes'], 0],
];
// Runs one case; spawned, not run in step, so that this process's
// loopback server answers meanwhile.
function runCase(url, more) {
  const child = spawn(process.execPath, [fileURLToPath(import.meta.url), '--chromium', opts.chromium, '--socket', url,
    ...more], { stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  return new Promise((resolve) => child.on('close', (code) => resolve({ status: code, output })))
    .then((run) => ({ ...run, shown: run.output.trimEnd().replace(/^/gm, '    | ') }));
}

for (const [name, url, more, status] of cases) {
  await checks.check(name, async () => {
    const run = await runCase(url, more);
    expect(run.status === status, `the run ended with ${run.status}, not ${status}:\n${run.shown}`);
    expect(run.output.includes('ok   the page opens its socket'), `the page did not open its socket:\n${run.shown}`);
    const kept = run.output.includes(`the browser asked for ${url}`);
    expect(kept === (status === 1), `the run's summary:\n${run.shown}`);
  });
}
server.close();
process.exit(checks.finish());
