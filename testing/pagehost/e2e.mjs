// End-to-end test of the page: starts the test host (quorvantide-pagehost
// --probe) on the preview product catalog with a store folder of its own,
// opens the page in Debian's Chromium through playwright-core and checks
// that the page shows a bound method's answer and the catalog's products
// with an image from the catalog image route, that the first-steps
// checklist answers its methods, that the route refuses what
// it must, that every kind of bad call is refused with an answer, and that
// the host still serves afterwards.
//   node e2e.mjs --host <pagehost> --chromium <chromium> --module-path <path>
//                --version <version> --artifacts <folder>
//                --preview-catalog <catalog.json>
import { existsSync, mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { methodID } from '../../frontend/src/bridge/identifier.js';
import {
  Checks, axeViolations, expect, hostEnvironment, parseOptions, privateFolder, setTheme, startHost,
} from './harness.mjs';
import { badgeOf, holdCalls, ownErrors, poller, same, textOf, withPage } from './pageview.mjs';

const checks = new Checks('e2e');
const check = (name, fn) => checks.check(name, fn);
const until = poller(15000);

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

const opts = parseOptions('e2e', ['host', 'chromium', 'module-path', 'version', 'artifacts', 'preview-catalog']);
const modulePath = opts['module-path'];
const id = (pkg, type, method) => methodID(modulePath, pkg, type, method);
const call = (page, methodId, args) => rawCall(page, JSON.stringify({ id: methodId, args }));

mkdirSync(opts.artifacts, { recursive: true });
const home = privateFolder('quorvantide-e2e-home-');
const previewCatalog = JSON.parse(readFileSync(opts['preview-catalog'], 'utf8'));
const host = await startHost('e2e', opts.host, ['--probe'], hostEnvironment(home.path, opts['preview-catalog']))
  .catch((err) => {
    home.remove();
    throw err;
  });
await withPage('e2e', { chromium: opts.chromium, home, stopHost: () => host.stop(), keepHome: false },
  async ({ page, consoleErrors }) => {

  await check('the page shows the answer of a bound method', async () => {
    await page.goto(host.entry);
    expect(new URL(page.url()).search === '', 'the token left the address');
    // The rail says the version is unavailable until the method has answered.
    await until('the answer shown', () => textOf(page.locator('[data-bound-answer="shell.Info.About"]')),
      `Version ${opts.version}`, 15000);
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

  await check('a row badge reads its label and meta apart', async () => {
    expect(await badgeOf(page.locator('[data-product="corvinel"] .badge-status')) === 'COMING SOON · PREVIEW',
      `Corvinel's badge reads ${await badgeOf(page.locator('[data-product="corvinel"] .badge-status'))}`);
    // Every badge with a meta: its label, a middle dot, its meta.
    const read = await page.locator('[data-product] .badge-status').evaluateAll((badges) => badges.map((b) => {
      const parts = [...b.querySelectorAll('.mono')].map((m) => m.textContent.trim()).filter((t) => t !== '·');
      return [b.innerText.replace(/\s+/g, ' ').trim(), parts.join(' · ')];
    }));
    const apart = read.filter(([shown, want]) => shown !== want);
    expect(read.length > 0 && apart.length === 0, `badges read: ${JSON.stringify(apart)}`);
  });

  await check('the first list comes from the document, with Load held unanswered', async () => {
    const load = id('productcatalog', 'Service', 'Load');
    const release = await holdCalls(page, (callId) => callId === load);
    try {
      await page.reload();
      await page.locator('[data-catalog-shown="true"]').waitFor({ timeout: 20000 });
      const names = await page.locator('[data-catalog-products] [data-product] .row-name').allTextContents();
      const want = previewCatalog.products.map((p) => p.name);
      expect(JSON.stringify(names) === JSON.stringify(want), `products shown: ${names}`);
      expect(release.counter.held === 0, `Load asked for ${release.counter.held} times before the list`);
      const inlined = await page.evaluate(() => JSON.parse(document.getElementById('catalog-snapshot').textContent));
      expect(inlined.state === 'ready' && inlined.preview === true, `inlined state: ${inlined.state}`);
      expect(inlined.catalog.products.length === want.length, 'the inlined catalog is not the preview catalog');
    } finally {
      await release();
    }
  });

  await check('the first list is drawn from the document alone, and the page\'s own list takes its place', async () => {
    const want = previewCatalog.products.map((p) => p.name);
    // With the page's scripts refused, what shows is the document as served.
    const scripts = '**/assets/*.js';
    await page.route(scripts, (route) => route.abort());
    try {
      await page.reload();
      const first = page.locator('[data-first-list] [data-catalog-shown="true"]');
      await first.waitFor({ timeout: 20000 });
      expect(await first.isVisible(), 'the first list is not drawn');
      const names = await first.locator('[data-catalog-products] [data-product] .row-name').allTextContents();
      expect(same(names, want), `first list: ${names}`);
      const chosen = await first.locator('.row[aria-current="true"] .row-name').allTextContents();
      expect(same(chosen, ['Zevko']), `chosen in the first list: ${chosen}`);
      await page.screenshot({ path: join(opts.artifacts, 'page-e2e-first-list.png') });
      // Nothing in it acts before the page's code does.
      const controls = await page.locator('[data-first-list] :is(button, a, input, [data-tab], [data-action])').count();
      expect(controls === 0, `${controls} controls in the first list`);
    } finally {
      // The checks after this one need the whole page back.
      await page.unroute(scripts);
      await page.reload();
    }
    await until('the page\'s own rows', () => page.locator('.product-list [data-product] button.row').count(),
      want.length, 20000);
    const lists = await page.evaluate(() => ({
      sections: document.querySelectorAll('.product-list').length,
      shown: document.querySelectorAll('[data-catalog-shown="true"]').length,
      rows: document.querySelectorAll('[data-product]').length,
      first: document.querySelectorAll('[data-first-list]').length,
      names: [...document.querySelectorAll('.product-list .row-name')].map((n) => n.textContent),
    }));
    expect(lists.sections === 1 && lists.shown === 1 && lists.first === 0 && lists.rows === want.length &&
      same(lists.names, want), `after the page took over: ${JSON.stringify(lists)}`);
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
  for (const theme of ['light', 'dark']) {
    await check(`no serious or critical accessibility violation (${theme})`, async () => {
      await setTheme(page, theme);
      const violations = await axeViolations(page);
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
      await setTheme(page, theme);
      for (const [width, height] of sizes) {
        await page.setViewportSize({ width, height });
        for (const [name, open] of views) {
          await open();
          await page.screenshot({ path: join(opts.artifacts, `page-${name}-${theme}-${width}x${height}.png`) });
        }
      }
    }
    await page.setViewportSize({ width: 1280, height: 800 });
    await setTheme(page, 'light');
    await page.locator('[data-tab="apps"]').click();
  });

  // Geometry the eye catches first: a label that wraps, a button stretched
  // over its column, a detail that stops short of the window's width.
  const lines = (locator) => locator.evaluate((el) => {
    const tops = [];
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (!node.textContent.trim()) continue;
      const range = document.createRange();
      range.selectNodeContents(node);
      for (const r of range.getClientRects()) if (r.width > 0) tops.push(r.top);
    }
    tops.sort((a, b) => a - b);
    return tops.filter((t, i) => i === 0 || t - tops[i - 1] > 4).length;
  });
  // How much wider a button is than its widest line of content and its own
  // padding and border.
  const slack = (locator) => locator.evaluate((el) => {
    const style = getComputedStyle(el);
    const frame = ['paddingLeft', 'paddingRight', 'borderLeftWidth', 'borderRightWidth']
      .reduce((sum, k) => sum + parseFloat(style[k]), 0);
    const range = document.createRange();
    range.selectNodeContents(el);
    return el.getBoundingClientRect().width - frame - range.getBoundingClientRect().width;
  });
  // How far an element reaches past the content box of its container.
  const overflow = (locator, container) => locator.evaluate((el, selector) => {
    const box = el.closest(selector);
    const right = box.getBoundingClientRect().right - parseFloat(getComputedStyle(box).paddingRight);
    return el.getBoundingClientRect().right - right;
  }, container);
  const showZevko = async () => {
    await page.locator('[data-tab="apps"]').click();
    await page.locator('[data-product="zevko"] button').click();
    await page.locator('[data-detail="zevko"]').waitFor({ timeout: 15000 });
  };

  for (const [width, height] of [[1920, 1080], [1440, 960], [1180, 720]]) {
    await check(`at ${width}x${height} the rail's button and the row badges keep to one line`, async () => {
      await page.setViewportSize({ width, height });
      await showZevko();
      const wrapped = [];
      const fits = async (name, locator, container) => {
        const n = await lines(locator);
        if (n !== 1) wrapped.push(`${name} takes ${n} lines`);
        const past = await overflow(locator, container);
        if (past > 0.5) wrapped.push(`${name} reaches ${past} px past its ${container}`);
      };
      await fits('"Check for updates"', page.locator('[data-check-updates]'), '.rail');
      for (const product of previewCatalog.products.map((p) => p.app)) {
        await fits(`the badge of ${product}`, page.locator(`[data-product="${product}"] .badge-status`), '.row');
      }
      expect(wrapped.length === 0, wrapped.join('; '));
    });

    await check(`at ${width}x${height} buttons keep to their labels`, async () => {
      await page.setViewportSize({ width, height });
      await showZevko();
      const block = page.locator('[data-detail="zevko"] .detail-section [data-action]');
      expect(await block.count() === 1, 'the catalog\'s install block shows no button');
      const wide = [];
      const measure = async (name, locator) => {
        const extra = await slack(locator);
        if (extra >= 2) wide.push(`${name} is ${extra} px wider than its label`);
      };
      await measure('"Check for updates"', page.locator('[data-check-updates]'));
      await measure('the catalog\'s install button', block);
      await page.locator('[data-tab="my-apps"]').click();
      const browse = page.getByRole('button', { name: 'Browse Apps' });
      await browse.waitFor({ timeout: 15000 });
      await measure('"Browse Apps"', browse);
      expect(wide.length === 0, wide.join('; '));
    });
  }

  await check('at 1920x1080 the detail fills the workspace', async () => {
    await page.setViewportSize({ width: 1920, height: 1080 });
    await showZevko();
    const [detail, room] = await page.locator('#detail-workspace').evaluate((ws) => {
      const style = getComputedStyle(ws);
      return [ws.querySelector('[data-detail="zevko"]').getBoundingClientRect().width,
        ws.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight)];
    });
    expect(room > 1000 && detail >= room - 1, `the detail is ${detail} px wide in ${room} px`);
    await page.screenshot({ path: join(opts.artifacts, 'page-apps-zevko-light-1920x1080.png') });
    await page.setViewportSize({ width: 1280, height: 800 });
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
    expect(existsSync(join(home.path, 'preview-store', 'state.json')), 'the preview store holds no state');
  });

  await check('the checklist answers its five methods through the bridge', async () => {
    const text = (method) => page.evaluate(async (methodId) => {
      const response = await fetch('/__bridge/call', {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ id: methodId, args: [] }),
      });
      return `${response.status} ${await response.text()}`;
    }, id('guidance', 'Service', method));
    const before = await text('State');
    expect(before === '200 {"result":{"steps":null,"allDone":false,"dismissed":false,"checkedAt":""}}', before);
    const refreshed = JSON.parse((await text('Refresh')).slice(4)).result;
    expect(JSON.stringify(Object.keys(refreshed)) === '["steps","allDone","dismissed","checkedAt"]', JSON.stringify(refreshed));
    expect(JSON.stringify(refreshed.steps.map((s) => [s.id, s.done])) ===
      '[["node-running",false],["editor-opened",false],["workflow-exists",false],["first-run-succeeded",false]]',
      JSON.stringify(refreshed.steps));
    expect(JSON.stringify(Object.keys(refreshed.steps[0])) === '["id","title","done","action"]', JSON.stringify(refreshed.steps[0]));
    expect(/^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/.test(refreshed.checkedAt), refreshed.checkedAt);
    const dismissed = JSON.parse((await text('Dismiss')).slice(4)).result;
    expect(dismissed.dismissed === true, JSON.stringify(dismissed));
    const file = JSON.parse(readFileSync(join(home.path, 'onboarding.json'), 'utf8'));
    expect(file.guidanceDismissed === true && file.stage === 'none', JSON.stringify(file));
    const opened = JSON.parse((await text('RecordEditorOpened')).slice(4)).result;
    expect(opened.steps[1].done === true && opened.steps[1].action === '' && opened.allDone === false, JSON.stringify(opened));
    const recalled = JSON.parse((await text('Recall')).slice(4)).result;
    expect(recalled.dismissed === false && recalled.steps[1].done === true, JSON.stringify(recalled));
    const after = JSON.parse(readFileSync(join(home.path, 'onboarding.json'), 'utf8'));
    expect(!('guidanceDismissed' in after) && typeof after.editorOpenedAt === 'string', JSON.stringify(after));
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
    // The quick call goes once the host says the slow one reached it.
    const order = await page.evaluate(async ([waitId, echoId, arrivedId]) => {
      const seen = [];
      const post = (body) =>
        fetch('/__bridge/call', { method: 'POST', body: JSON.stringify(body) }).then((r) => r.json());
      const before = (await post({ id: arrivedId, args: [-1] })).result;
      const slow = post({ id: waitId, args: [1500] }).then(() => seen.push('slow'));
      const arrived = (await post({ id: arrivedId, args: [before] })).result;
      if (arrived <= before) return ['the slow call never reached the host'];
      const quick = post({ id: echoId, args: ['q', 1] }).then(() => seen.push('quick'));
      await Promise.all([slow, quick]);
      return seen;
    }, [id('pagehost', 'Probe', 'Wait'), id('pagehost', 'Probe', 'Echo'), id('pagehost', 'Probe', 'Arrived')]);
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
    const own = ownErrors(consoleErrors);
    expect(own.length === 0, own.join('\n'));
  });
});

process.exit(checks.finish());
