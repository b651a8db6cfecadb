// What the page's Playwright scripts share: their options, the test host
// (started with a private home so that nothing of the user's is read or
// written), Debian's Chromium through playwright-core, named checks, and
// axe-core run inside the page. No run reaches past this machine: whatever
// the host or the browser asks for that is not on loopback is refused,
// kept, and fails the run.
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

const require = createRequire(new URL('../../frontend/package.json', import.meta.url));
const { chromium } = require('playwright-core');

// What a run asked for beyond loopback, one line each.
const outside = [];

// The host's HTTP client sends every address but loopback through the proxy
// its environment names (it never sends loopback through one): this stand-in
// proxy on 127.0.0.1 keeps the request line of each and refuses it.
const trap = createServer((socket) => {
  socket.on('error', () => {});
  socket.once('data', (bytes) => {
    outside.push(`the host asked for ${bytes.toString('latin1').split('\r\n')[0]}`);
    socket.end('HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n');
  });
});
await new Promise((resolve, reject) => {
  trap.once('error', reject);
  trap.listen(0, '127.0.0.1', resolve);
});
trap.unref();
const trapAddress = `http://127.0.0.1:${trap.address().port}`;

const loopbackHosts = new Set(['127.0.0.1', 'localhost', '[::1]']);
const loopbackList = '127.0.0.1,localhost,::1';
// Keeps a browser request for anything but loopback (data:, blob: and the
// like never leave the page).
function browserAsked(url) {
  const { protocol, hostname } = new URL(url);
  if (['http:', 'https:', 'ws:', 'wss:'].includes(protocol) && !loopbackHosts.has(hostname)) {
    outside.push(`the browser asked for ${url}`);
  }
}

// "--name value" pairs; every name in required must be given.
export function parseOptions(script, required, argv = process.argv.slice(2)) {
  const out = {};
  for (let i = 0; i < argv.length; i += 2) out[argv[i].replace(/^--/, '')] = argv[i + 1];
  for (const name of required) {
    if (!out[name]) throw new Error(`${script}: --${name} is required`);
  }
  return out;
}

// A folder of its own for everything a run writes, gone when the run ends.
export function privateFolder(prefix) {
  const path = mkdtempSync(join(tmpdir(), prefix));
  return { path, remove: () => rmSync(path, { recursive: true, force: true }) };
}

// The host's environment: the preview catalog and a home of its own. As
// root the user folders ignore the XDG variables, so each per-user file
// has its own variable, and the machine-wide state a root of its own (a
// test machine, --machine, sets its own).
export function hostEnvironment(home, previewCatalog) {
  return {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_DATA_HOME: join(home, 'data'),
    QUORVANTIDE_PRODUCT_CATALOG_PREVIEW_PATH: previewCatalog,
    QUORVANTIDE_PRODUCT_CATALOG_PREVIEW_STATE_PATH: join(home, 'preview-store'),
    QUORVANTIDE_PRODUCT_CATALOG_PATH: join(home, 'product-catalog'),
    QUORVANTIDE_JOURNEY_STATE_PATH: join(home, 'onboarding.json'),
    QUORVANTIDE_INSTALL_RECEIPT_PATH: join(home, 'zevko-install-receipt.json'),
    QUORVANTIDE_CATALOG_CHECK_PATH: join(home, 'catalog-check.json'),
    QUORVANTIDE_MACHINE_ROOT: join(home, 'machine'),
    ...Object.fromEntries(['https_proxy', 'HTTPS_PROXY', 'http_proxy', 'HTTP_PROXY', 'all_proxy', 'ALL_PROXY']
      .map((name) => [name, trapAddress])),
    // Loopback only, whatever the caller's list: programs that would send
    // loopback through the proxy too (the signing tool's time-stamp
    // requests) keep to the test's own servers.
    NO_PROXY: loopbackList,
    no_proxy: loopbackList,
  };
}

// Starts quorvantide-pagehost with the given arguments and waits for its
// address. send(line) writes one command to its standard input and
// resolves with the one line it answers; stop() closes its input (which
// ends it, and it stops what it started) and waits for it to go.
export function startHost(script, program, args, env, { stderr = 'inherit', startLimit = 60000 } = {}) {
  const child = spawn(program, args, { stdio: ['pipe', 'pipe', stderr], env });
  const lines = createInterface({ input: child.stdout });
  const waiting = [];
  const early = [];
  let exited = null;
  const exit = new Promise((resolve) => child.on('exit', (code, signal) => {
    exited = signal ?? code;
    for (const w of waiting.splice(0)) w.reject(new Error(`${script}: the host ended (${exited})`));
    resolve(exited);
  }));
  lines.on('line', (line) => {
    const w = waiting.shift();
    if (w) w.resolve(line);
    else early.push(line);
  });
  const nextLine = (limit, what) => new Promise((resolve, reject) => {
    if (early.length) {
      resolve(early.shift());
      return;
    }
    if (exited !== null) {
      reject(new Error(`${script}: the host ended (${exited})`));
      return;
    }
    const entry = {
      resolve: (l) => { clearTimeout(timer); resolve(l); },
      reject: (e) => { clearTimeout(timer); reject(e); },
    };
    const timer = setTimeout(() => {
      waiting.splice(waiting.indexOf(entry), 1);
      reject(new Error(`${script}: the host did not answer ${what} within ${limit} ms`));
    }, limit);
    waiting.push(entry);
  });

  const stop = async () => {
    if (exited === null) {
      child.stdin.end();
      const timer = setTimeout(() => child.kill('SIGTERM'), 15000);
      await exit;
      clearTimeout(timer);
    }
  };
  const send = async (line, limit = 120000) => {
    child.stdin.write(`${line}\n`);
    const answer = await nextLine(limit, `"${line}"`);
    if (answer.startsWith('pagehost: error')) throw new Error(`${script}: ${line}: ${answer}`);
    return answer;
  };

  return new Promise((resolve, reject) => {
    child.on('error', reject);
    nextLine(startLimit, 'with its address').then((line) => {
      const found = line.match(/^pagehost: listening (http:\/\/127\.0\.0\.1:\d+)\/\?token=([0-9a-f]{64})$/);
      if (!found) {
        stop();
        reject(new Error(`${script}: unexpected host line: ${line}`));
        return;
      }
      resolve({ child, origin: found[1], entry: `${found[1]}/?token=${found[2]}`, send, stop });
    }, reject);
  });
}

// The browser resolves no name but loopback's, and every request it makes
// for another address is kept. A WebSocket is no request of the context
// (its "request" event never fires for one): each page's are kept as the
// page opens them.
export async function launchBrowser(executablePath, profile, viewport = { width: 1280, height: 800 }) {
  const context = await chromium.launchPersistentContext(profile, {
    executablePath,
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1',
    ],
    viewport,
  });
  context.on('request', (request) => browserAsked(request.url()));
  const watchSockets = (page) => page.on('websocket', (socket) => browserAsked(socket.url()));
  context.pages().forEach(watchSockets);
  context.on('page', watchSockets);
  return context;
}

// Named checks: each runs, is reported on its own line, and a failed one
// does not stop the others unless it is marked as a step that later ones
// need.
export class Checks {
  constructor(script) {
    this.script = script;
    this.results = [];
  }

  async check(name, fn, { required = false } = {}) {
    try {
      await fn();
      this.results.push({ name, ok: true });
      console.log(`ok   ${name}`);
      return true;
    } catch (err) {
      this.results.push({ name, ok: false });
      console.log(`FAIL ${name}: ${err.stack || err}`);
      if (required) throw new StopRun(name);
      return false;
    }
  }

  // Prints the summary and gives the exit code: a run that asked for
  // anything beyond this machine fails.
  finish() {
    const asked = [...new Set(outside)];
    this.results.push({ name: 'nothing beyond loopback was asked for', ok: asked.length === 0 });
    console.log(asked.length === 0 ? 'ok   nothing beyond loopback was asked for'
      : `FAIL nothing beyond loopback was asked for:\n  ${asked.join('\n  ')}`);
    const failed = this.results.filter((r) => !r.ok).length;
    console.log(`${this.script}: ${this.results.length - failed} passed, ${failed} failed`);
    return failed === 0 ? 0 : 1;
  }
}

// Thrown by a required check that failed: the steps after it cannot run.
export class StopRun extends Error {
  constructor(name) {
    super(`stopped after "${name}" failed`);
    this.name = 'StopRun';
  }
}

export function expect(condition, message) {
  if (!condition) throw new Error(message);
}

// Sets the page's appearance through its own toggle, and waits for the
// colour transitions it starts to end (axe measures the colours drawn).
export async function setTheme(page, theme) {
  const now = await page.locator('html').getAttribute('data-theme');
  if (now !== theme) await page.locator('[data-theme-toggle]').click();
  await page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
  await settleTransitions(page);
}

// Waits until no CSS transition runs; the frames first let the styles of
// a change be computed, so that its transitions have begun.
export async function settleTransitions(page) {
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  await page.waitForFunction(() => document.getAnimations().every((a) => !(a instanceof CSSTransition) ||
    a.playState !== 'running'));
}

const axeSource = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

// Runs axe-core over the whole document and gives its serious and
// critical violations, one line each.
export async function axeViolations(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.evaluate(axeSource);
  return page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ['violations'] });
    return result.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
  });
}
