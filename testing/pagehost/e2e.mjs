// End-to-end test of the page: starts the test host (quorvantide-pagehost
// --probe) on the preview product catalog with a store folder of its own,
// opens the page in Debian's Chromium through playwright-core and checks
// that the page shows a bound method's answer and the catalog's products
// with an image from the catalog image route, that the route refuses what
// it must, that every kind of bad call is refused with an answer, and that
// the host still serves afterwards.
//   node e2e.mjs --host <pagehost> --chromium <chromium> --module-path <path>
//                --version <version> --artifacts <folder>
//                --preview-catalog <catalog.json>
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { methodID } from '../../frontend/src/bridge/identifier.js';

const require = createRequire(new URL('../../frontend/package.json', import.meta.url));
const { chromium } = require('playwright-core');

function options() {
  const out = {};
  const argv = process.argv.slice(2);
  for (let i = 0; i < argv.length; i += 2) out[argv[i].replace(/^--/, '')] = argv[i + 1];
  for (const name of ['host', 'chromium', 'module-path', 'version', 'artifacts', 'preview-catalog']) {
    if (!out[name]) throw new Error(`e2e: --${name} is required`);
  }
  return out;
}

// The host runs on the preview catalog with a home and a store folder of
// its own, so that nothing of the user's is read or written (as root the
// user folders ignore the XDG variables: each per-user file has its own
// variable, and the machine-wide state a root of its own).
function startHost(program, previewCatalog, home) {
  const env = {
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
  };
  const child = spawn(program, ['--probe'], { stdio: ['pipe', 'pipe', 'inherit'], env });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('e2e: the host printed no address')), 20000);
    child.on('error', reject);
    child.on('exit', (code) => reject(new Error(`e2e: the host ended early (${code})`)));
    createInterface({ input: child.stdout }).once('line', (line) => {
      clearTimeout(timer);
      const found = line.match(/^pagehost: listening (http:\/\/127\.0\.0\.1:\d+)\/\?token=([0-9a-f]{64})$/);
      if (!found) reject(new Error(`e2e: unexpected host line: ${line}`));
      else resolve({ child, origin: found[1], entry: `${found[1]}/?token=${found[2]}` });
    });
  });
}

const results = [];
async function check(name, fn) {
  try {
    await fn();
    results.push({ name, ok: true });
    console.log(`ok   ${name}`);
  } catch (err) {
    results.push({ name, ok: false });
    console.log(`FAIL ${name}: ${err.stack || err}`);
  }
}

function expect(condition, message) {
  if (!condition) throw new Error(message);
}

// Posts a raw body to the bridge from inside the page, so that the call
// carries the page's origin and cookie exactly as the page's own calls do.
function rawCall(page, body) {
  return page.evaluate(async (text) => {
    const response = await fetch('/__bridge/call', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: text,
    });
    return { status: response.status, body: await response.json() };
  }, body);
}

const opts = options();
const modulePath = opts['module-path'];
const id = (pkg, type, method) => methodID(modulePath, pkg, type, method);
const call = (page, methodId, args) => rawCall(page, JSON.stringify({ id: methodId, args }));

mkdirSync(opts.artifacts, { recursive: true });
const profile = mkdtempSync(join(tmpdir(), 'quorvantide-e2e-'));
const home = mkdtempSync(join(tmpdir(), 'quorvantide-e2e-home-'));
const previewCatalog = JSON.parse(readFileSync(opts['preview-catalog'], 'utf8'));
const host = await startHost(opts.host, opts['preview-catalog'], home);
let context;
try {
  context = await chromium.launchPersistentContext(profile, {
    executablePath: opts.chromium,
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
    viewport: { width: 1280, height: 800 },
  });
  const page = context.pages()[0] ?? (await context.newPage());
  const consoleErrors = [];
  page.on('console', (m) => {
    if (m.type() === 'error') consoleErrors.push(m.text());
  });

  await check('the page shows the answer of a bound method', async () => {
    await page.goto(host.entry);
    expect(new URL(page.url()).search === '', 'the token left the address');
    const answer = page.locator('[data-bound-answer="shell.Info.About"]');
    await answer.waitFor({ timeout: 15000 });
    const text = (await answer.textContent()).replace(/\s+/g, ' ').trim();
    expect(text === `Version ${opts.version}`, `answer shown: ${text}`);
    await page.screenshot({ path: join(opts.artifacts, 'page-e2e.png') });
  });

  await check('the page shows the preview catalog\'s products', async () => {
    await page.locator('[data-catalog-shown="true"]').waitFor({ timeout: 20000 });
    const names = await page.locator('[data-catalog-products] [data-product] .row-name').allTextContents();
    const want = previewCatalog.products.map((p) => p.name);
    expect(JSON.stringify(names) === JSON.stringify(want), `products shown: ${names}`);
    expect(await page.locator('[data-catalog-preview]').isVisible(), 'no preview mark');
    await page.screenshot({ path: join(opts.artifacts, 'page-e2e-catalog.png'), fullPage: true });
  });

  await check('the image comes from the catalog image route and is drawn', async () => {
    const zevko = previewCatalog.products.find((p) => p.app === 'zevko');
    const digest = zevko.details.find((b) => b.type === 'image').asset;
    const first = zevko.assets.find((a) => a.sha256 === digest);
    const img = page.locator('[data-catalog-image]').first();
    await page.locator('[data-catalog-image][data-loaded="true"]').first().waitFor({ timeout: 15000 });
    const src = await img.getAttribute('src');
    expect(src === `/catalog-assets/${first.sha256.slice(7)}`, `image address: ${src}`);
    const size = await img.evaluate((el) => [el.naturalWidth, el.naturalHeight]);
    expect(size[0] > 0 && size[1] > 0, `image size: ${size}`);
    const r = await page.evaluate(async (path) => {
      const response = await fetch(path);
      return {
        status: response.status,
        type: response.headers.get('content-type'),
        cache: response.headers.get('cache-control'),
        nosniff: response.headers.get('x-content-type-options'),
        bytes: (await response.arrayBuffer()).byteLength,
      };
    }, src);
    expect(r.status === 200 && r.type === first.content_type && r.cache === 'no-store' && r.nosniff === 'nosniff' &&
      r.bytes === first.bytes, JSON.stringify(r));
  });

  await check('a product row opens its details', async () => {
    const saxel = previewCatalog.products.find((p) => p.app === 'saxel');
    await page.locator('[data-product="saxel"] button').click();
    const detail = page.locator('[data-detail="saxel"]');
    await detail.waitFor({ timeout: 5000 });
    const title = await detail.locator('.detail-title').textContent();
    expect(title.trim() === saxel.name, `detail title: ${title}`);
    const current = await page.locator('[data-product="saxel"] button').getAttribute('aria-current');
    expect(current === 'true', `row not marked current: ${current}`);
    const label = await page.locator('#detail-workspace').getAttribute('aria-label');
    expect(label === `${saxel.name} product detail`, `workspace label: ${label}`);
    await page.locator('[data-product="zevko"] button').click();
  });

  // axe-core, injected into the page, in both themes.
  const axeSource = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');
  const setTheme = async (theme) => {
    const now = await page.locator('html').getAttribute('data-theme');
    if (now !== theme) await page.locator('[data-theme-toggle]').click();
    await page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
  };
  for (const theme of ['light', 'dark']) {
    await check(`no serious or critical accessibility violation (${theme})`, async () => {
      await setTheme(theme);
      await page.evaluate(axeSource);
      const violations = await page.evaluate(async () => {
        const result = await window.axe.run(document, { resultTypes: ['violations'] });
        return result.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
          .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
      });
      expect(violations.length === 0, violations.join('\n'));
    });
  }

  await check('screenshots of the main views in both themes and three widths', async () => {
    const sizes = [[1440, 960], [1180, 720], [420, 860]];
    const views = [
      ['apps-zevko', async () => { await page.locator('[data-tab="apps"]').click(); await page.locator('[data-product="zevko"] button').click(); }],
      ['apps-saxel', async () => { await page.locator('[data-tab="apps"]').click(); await page.locator('[data-product="saxel"] button').click(); }],
      ['my-apps', async () => { await page.locator('[data-tab="my-apps"]').click(); }],
    ];
    for (const theme of ['light', 'dark']) {
      await setTheme(theme);
      for (const [width, height] of sizes) {
        await page.setViewportSize({ width, height });
        for (const [name, open] of views) {
          await open();
          await page.screenshot({ path: join(opts.artifacts, `page-${name}-${theme}-${width}x${height}.png`) });
        }
      }
    }
    await page.setViewportSize({ width: 1280, height: 800 });
    await setTheme('light');
    await page.locator('[data-tab="apps"]').click();
  });

  await check('the image route refuses other names', async () => {
    const hex = previewCatalog.products.flatMap((p) => p.assets ?? [])[0].sha256.slice(7);
    const statuses = await page.evaluate(async (paths) => {
      const out = [];
      for (const [method, path] of paths) out.push((await fetch(path, { method })).status);
      return out;
    }, [
      ['GET', `/catalog-assets/${hex.toUpperCase()}`],
      ['GET', `/catalog-assets/${hex}/x`],
      ['GET', `/catalog-assets/${'0'.repeat(64)}`],
      ['GET', '/catalog-assets/%2e%2e%2fstate.json'],
    ]);
    expect(statuses.every((s) => s === 404), `statuses: ${statuses}`);
  });

  await check('the catalog service answers through the bridge', async () => {
    const r = await call(page, id('productcatalog', 'Service', 'State'), []);
    const s = r.body.result;
    expect(r.status === 200 && s.state === 'ready' && s.preview === true && s.checking === false &&
      s.catalog.revision === previewCatalog.revision && Array.isArray(s.updateRequiredApps), JSON.stringify(r).slice(0, 300));
    expect(existsSync(join(home, 'preview-store', 'state.json')), 'the preview store holds no state');
  });

  await check('the page loaded its fonts', async () => {
    const families = await page.evaluate(async () => {
      await document.fonts.ready;
      return [...document.fonts].filter((f) => f.status === 'loaded').map((f) => f.family);
    });
    const names = new Set(families.map((f) => f.replace(/"/g, '')));
    expect(names.has('Schibsted Grotesk Variable') && names.has('Commit Mono'), `loaded: ${[...names]}`);
  });

  await check('a bound method with arguments answers', async () => {
    const r = await call(page, id('pagehost', 'Probe', 'Echo'), ['ab', 3]);
    expect(r.status === 200 && r.body.result === 'ababab', JSON.stringify(r));
  });

  const refusals = [
    ['an unknown identifier', () => call(page, 12345, []), 404, /unknown method/],
    ['a body that is not JSON', () => rawCall(page, '{"id": 1, "args": ['), 400, /not JSON/],
    ['a call that is not an object', () => rawCall(page, '[1, 2, 3]'), 400, /malformed/],
    ['too many arguments', () => call(page, id('shell', 'Info', 'About'), ['extra']), 400, /wrong arguments/],
    ['too few arguments', () => call(page, id('pagehost', 'Probe', 'Echo'), ['ab']), 400, /wrong arguments/],
    ['an argument of the wrong type', () => call(page, id('pagehost', 'Probe', 'Echo'), [3, 'ab']), 400, /wrong arguments/],
    ['a fraction for a whole number', () => call(page, id('pagehost', 'Probe', 'Echo'), ['ab', 1.5]), 400, /wrong arguments/],
    ['a body over the size limit', () => call(page, id('pagehost', 'Probe', 'Echo'), ['x'.repeat(1 << 20), 1]), 413, /size limit/],
    ['a method that fails', () => call(page, id('pagehost', 'Probe', 'Echo'), ['ab', 101]), 500, /out of range/],
  ];
  for (const [name, send, status, message] of refusals) {
    await check(`refuses ${name}`, async () => {
      const r = await send();
      expect(r.status === status, `status ${r.status}: ${JSON.stringify(r.body)}`);
      expect(typeof r.body.error === 'string' && message.test(r.body.error), `error: ${r.body.error}`);
    });
  }

  await check('refuses a call without the token', async () => {
    const response = await fetch(`${host.origin}/__bridge/call`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ id: id('shell', 'Info', 'About'), args: [] }),
    });
    expect(response.status === 403, `status ${response.status}`);
  });

  await check('calls overlap: a quick call answers while a slow one waits', async () => {
    const order = await page.evaluate(async ([waitId, echoId]) => {
      const seen = [];
      const post = (body) =>
        fetch('/__bridge/call', { method: 'POST', body: JSON.stringify(body) }).then((r) => r.json());
      const slow = post({ id: waitId, args: [1500] }).then(() => seen.push('slow'));
      await new Promise((r) => setTimeout(r, 100));
      const quick = post({ id: echoId, args: ['q', 1] }).then(() => seen.push('quick'));
      await Promise.all([slow, quick]);
      return seen;
    }, [id('pagehost', 'Probe', 'Wait'), id('pagehost', 'Probe', 'Echo')]);
    expect(order.join(',') === 'quick,slow', `order: ${order}`);
  });

  await check('the host still serves the page after every refusal', async () => {
    await page.reload();
    await page.locator('[data-bound-answer="shell.Info.About"]').waitFor({ timeout: 15000 });
    const r = await call(page, id('shell', 'Info', 'About'), []);
    expect(r.status === 200 && r.body.result.version === opts.version, JSON.stringify(r));
  });

  await check('the page logged no errors of its own', async () => {
    // The refusals above are fetches of this test, not of the page; the
    // browser reports their statuses as resource errors.
    const own = consoleErrors.filter((t) => !/Failed to load resource/.test(t));
    expect(own.length === 0, own.join('\n'));
  });
} finally {
  if (context) await context.close();
  host.child.stdin.end();
  host.child.kill('SIGTERM');
  rmSync(profile, { recursive: true, force: true });
  rmSync(home, { recursive: true, force: true });
}

const failed = results.filter((r) => !r.ok).length;
console.log(`e2e: ${results.length - failed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
