// The desktop apps' rows against the real services on a test machine: the
// test host (quorvantide-pagehost --machine) serves the page and the
// window's bound services, Saxel's and Corvinel's signed releases (the
// signed stand-in app in signed packages) and Zevko's come from a release
// server on 127.0.0.1, the installer stand-ins install them, and Debian's
// Chromium drives the page through playwright-core. Checked by what the
// page shows: Saxel installed from its row, a newer Saxel found and
// installed, Saxel opened (and left running), Corvinel refused while a
// Zevko update runs, and a catalog that no longer offers Saxel's "launch";
// axe-core over every app view met, and screenshots of each.
//   node app_flows.mjs --host <pagehost> --chromium <chromium> --module-path <path>
//                      --artifacts <folder> --preview-catalog <catalog.json>
// FLOWS_KEEP=1 keeps the test machine's folder.
import { mkdirSync, readFileSync, symlinkSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { methodID } from '../../frontend/src/bridge/identifier.js';
import {
  Checks, axeViolations, expect, hostEnvironment, parseOptions, privateFolder, setTheme, startHost,
} from './harness.mjs';
import {
  textOf, badgeOf, factsOf, actionsOf, poller, holdCalls, settled, ownErrors, withPage,
} from './pageview.mjs';

const opts = parseOptions('app_flows', ['host', 'chromium', 'module-path', 'artifacts', 'preview-catalog']);
const catalogMethod = (method) => methodID(opts['module-path'], 'productcatalog', 'Service', method);

// Installs and updates on a loaded machine take a while; every wait polls
// for what the page shows, these are only its limits.
const longWait = 180000;
const wait = 60000;
const until = poller(wait);

const zevkoBusy = 'Zevko is being installed, updated, or changed. Wait for it to finish, then try again.';
const launchUnavailable = 'This action is not available for Saxel.';

const checks = new Checks('app_flows');
const step = (name, fn) => checks.check(name, fn, { required: true });

mkdirSync(opts.artifacts, { recursive: true });
const home = privateFolder('qv-app-flows-');

// The catalog of these flows: the preview catalog with Corvinel released
// (managed as Saxel is), beside the preview catalog's images. The catalog
// service reads the file at each refresh, so a later revision replaces it.
const preview = JSON.parse(readFileSync(opts['preview-catalog'], 'utf8'));
const catalogFolder = join(home.path, 'catalog');
const catalogPath = join(catalogFolder, 'catalog.json');
mkdirSync(catalogFolder);
symlinkSync(resolve(dirname(opts['preview-catalog']), 'assets'), join(catalogFolder, 'assets'));
const saxelProduct = preview.products.find((p) => p.app === 'saxel');
function writeCatalog(revision, editSaxel = (p) => p) {
  const products = preview.products.map((p) => {
    if (p.app === 'saxel') return editSaxel(structuredClone(p));
    if (p.app !== 'corvinel') return p;
    const actions = saxelProduct.actions.filter((a) => a.kind === 'managed')
      .map((a) => ({ ...a, label: a.label.replace('Saxel', 'Corvinel') }));
    return { ...p, lifecycle: 'available', required_capabilities: saxelProduct.required_capabilities, actions,
      details: [{ type: 'paragraph', text: p.summary }] };
  });
  writeFileSync(catalogPath, JSON.stringify({ ...preview, revision, products }, null, 2));
}
writeCatalog(preview.revision);

const host = await startHost('app_flows', opts.host, ['--machine', join(home.path, 'm')],
  hostEnvironment(home.path, catalogPath), { startLimit: 180000 }).catch((err) => {
  home.remove();
  throw err;
});
await withPage('app_flows', { chromium: opts.chromium, home, stopHost: () => host.stop() },
  async ({ page, consoleErrors }) => {

  // --- What the page shows ----------------------------------------------------

  const workspace = page.locator('#detail-workspace');
  const row = (app) => page.locator(`[data-product="${app}"] button`);
  const action = (id) => workspace.locator(`.detail > .actions [data-action="${id}"]`);
  const shown = {
    row: (app) => badgeOf(row(app).locator('.badge-status')),
    badge: () => badgeOf(workspace.locator('.detail .badge-status')),
    title: () => textOf(workspace.locator('.detail-title')),
    // The app's progress box (its title) and its message.
    progress: () => textOf(workspace.locator('.detail > .box-progress .box-title')),
    message: () => textOf(workspace.locator('.detail > p.box')),
    facts: () => factsOf(workspace),
    actions: () => actionsOf(workspace),
  };
  const facts = async (want) => until('the facts', shown.facts, (f) => Object.entries(want).every(([k, v]) => f[k] === v));

  // axe-core over the page as it stands, in both themes, and a screenshot
  // of each.
  async function inspect(view) {
    for (const theme of ['light', 'dark']) {
      await checks.check(`no serious or critical accessibility violation: ${view} (${theme})`, async () => {
        await setTheme(page, theme);
        await settled(page);
        const violations = await axeViolations(page);
        await page.screenshot({ path: join(opts.artifacts, `app-flows-${view}-${theme}.png`) });
        expect(violations.length === 0, violations.join('\n'));
      });
    }
    await setTheme(page, 'light');
  }

  // The installed app's processes of a verb that still run, as the machine
  // counts them.
  const running = async (app, verb) => {
    const answer = await host.send(`app-running ${app} ${verb}`);
    return Number(answer.match(/ running (\d+)$/)?.[1] ?? NaN);
  };

  // --- The flows --------------------------------------------------------------

  await step('Saxel is offered for install on its row', async () => {
    await page.goto(host.entry);
    await row('saxel').click();
    await until('the Saxel detail', shown.title, 'Saxel');
    await until('the Saxel row', () => shown.row('saxel'), 'AVAILABLE · INSTALL', longWait);
    expect(await shown.badge() === 'AVAILABLE · INSTALL', `badge: ${await shown.badge()}`);
    await until('the actions', shown.actions, ['Install']);
    await facts({ 'INSTALLED VERSION': 'NOT INSTALLED', TARGET: 'THIS PC' });
  });
  await inspect('saxel-available');

  await step('installing Saxel shows it busy while its package downloads', async () => {
    await host.send('hold-app saxel 1.0.0');
    await action('install-app').click();
    await until('the progress', shown.progress, 'Installing Saxel.');
    await until('the Saxel row', () => shown.row('saxel'), 'INSTALLING · IN PROGRESS');
    expect((await shown.actions()).length === 0, `actions while installing: ${await shown.actions()}`);
  });
  await inspect('saxel-installing');

  await step('the install ends with Saxel installed and current', async () => {
    await host.send('let-go');
    await until('the Saxel row', () => shown.row('saxel'), 'INSTALLED · CURRENT', longWait);
    await facts({ 'INSTALLED VERSION': '1.0.0', 'LATEST VERSION': '1.0.0 · UPDATE CURRENT' });
    expect(await shown.progress() === null, 'the progress box stayed');
    expect(await shown.message() === null, `message: ${await shown.message()}`);
    await until('the actions', shown.actions, ['Open Saxel', 'Check for updates', 'Uninstall Saxel']);
  });
  await inspect('saxel-installed');

  await step('a newer Saxel published is found and offered', async () => {
    await host.send('publish-app saxel 1.1.0 2');
    await action('check-updates').click();
    await until('the Saxel row', () => shown.row('saxel'), 'UPDATE AVAILABLE · UPDATE', longWait);
    await facts({ 'INSTALLED VERSION': '1.0.0', 'LATEST VERSION': '1.1.0 · UPDATE AVAILABLE' });
    await until('the actions', shown.actions, (a) => a[0] === 'Install update');
  });
  await inspect('saxel-update-available');

  await step('installing the update shows Saxel busy, then the new version installed', async () => {
    await host.send('hold-app saxel 1.1.0');
    await action('update-app').click();
    await until('the progress', shown.progress, 'Updating Saxel');
    await until('the Saxel row', () => shown.row('saxel'), 'UPDATING · IN PROGRESS');
    await inspect('saxel-updating');
    await host.send('let-go');
    await until('the Saxel row', () => shown.row('saxel'), 'INSTALLED · CURRENT', longWait);
    await facts({ 'INSTALLED VERSION': '1.1.0', 'LATEST VERSION': '1.1.0 · UPDATE CURRENT' });
    expect(await shown.message() === null, `message: ${await shown.message()}`);
  });

  await step('opening Saxel starts it, and it keeps running', async () => {
    // The installed app stays open once started, as a desktop app does.
    await host.send('app-fixture saxel {"version":"1.1.0","verbs":{"start":{"hang":true}}}');
    await action('open-app').click();
    await until('the launched Saxel', () => running('saxel', 'start'), (n) => n >= 1);
    await sleep(3000);
    expect(await running('saxel', 'start') >= 1, 'Saxel ended after it was opened');
    expect(await shown.message() === null, `message: ${await shown.message()}`);
    expect(await shown.row('saxel') === 'INSTALLED · CURRENT', `row: ${await shown.row('saxel')}`);
  });

  await step('Zevko installed, and an update of it running', async () => {
    await row('zevko').click();
    await until('the Zevko detail', shown.title, 'Zevko');
    await until('the Zevko row', () => shown.row('zevko'), 'AVAILABLE · INSTALL', longWait);
    await action('install-local').click();
    await until('the Zevko row', () => shown.row('zevko'), 'INSTALLED · CURRENT', longWait);
    await host.send('publish 1.1.0 3');
    await action('check-for-updates').click();
    await until('the update view', shown.title, 'Keep Zevko current.', longWait);
    await host.send('hold-package 1.1.0');
    await action('install-update').click();
    await until('the Zevko row', () => shown.row('zevko'), 'UPDATING · IN PROGRESS', longWait);
  });

  await step('installing Corvinel while Zevko updates is refused, naming Zevko', async () => {
    await row('corvinel').click();
    await until('the Corvinel detail', shown.title, 'Corvinel');
    await until('the Corvinel row', () => shown.row('corvinel'), 'AVAILABLE · INSTALL', longWait);
    await until('the actions', shown.actions, ['Install']);
    await action('install-app').click();
    await until('the message', shown.message, zevkoBusy);
    expect(await shown.row('corvinel') === 'AVAILABLE · INSTALL', `row: ${await shown.row('corvinel')}`);
    await facts({ 'INSTALLED VERSION': 'NOT INSTALLED' });
    expect(await shown.row('zevko') === 'UPDATING · IN PROGRESS', `Zevko row: ${await shown.row('zevko')}`);
  });
  await inspect('corvinel-refused');

  await step('once the Zevko update is done, Corvinel installs', async () => {
    await host.send('let-go');
    await until('the Zevko row', () => shown.row('zevko'), 'INSTALLED · CURRENT', longWait);
    await until('the actions', shown.actions, ['Install']);
    await action('install-app').click();
    await until('the Corvinel row', () => shown.row('corvinel'), 'INSTALLED · CURRENT', longWait);
    await facts({ 'INSTALLED VERSION': '1.0.0' });
    expect(await shown.message() === null, `message: ${await shown.message()}`);
  });
  await inspect('corvinel-installed');

  await step('a catalog without Saxel\'s "launch": opening it is refused with the action-unavailable sentence',
    async () => {
      await row('saxel').click();
      await until('the Saxel detail', shown.title, 'Saxel');
      await until('the actions', shown.actions, (a) => a[0] === 'Open Saxel');
      // The page's own catalog reads wait, so that it still offers Open
      // when the services' catalog has dropped it.
      const letReadsGo = await holdCalls(page, (id) => id === catalogMethod('State'));
      try {
        writeCatalog(preview.revision + 1, (p) => ({ ...p,
          required_capabilities: p.required_capabilities.filter((c) => c !== 'launch'),
          actions: p.actions.filter((a) => a.capability !== 'launch') }));
        const refreshed = await page.evaluate(async (id) => {
          const r = await fetch('/__bridge/call', { method: 'POST', headers: { 'Content-Type': 'application/json' },
            body: JSON.stringify({ id, args: [] }), credentials: 'same-origin', cache: 'no-store' });
          return (await r.json()).result;
        }, catalogMethod('RefreshNow'));
        expect(refreshed?.catalog?.revision === preview.revision + 1, `refresh: ${JSON.stringify(refreshed)}`);
        await action('open-app').click();
        await until('the message', shown.message, launchUnavailable);
        await inspect('saxel-action-unavailable');
      } finally {
        await letReadsGo();
      }
      // Once the page reads the catalog, Saxel has no Open action.
      await until('the actions', shown.actions, (a) => a.length > 0 && !a.includes('Open Saxel'));
      expect(await shown.row('saxel') === 'INSTALLED · CURRENT', `row: ${await shown.row('saxel')}`);
    });
  await inspect('saxel-without-launch');

  await checks.check('the page logged no errors of its own', async () => {
    const own = ownErrors(consoleErrors);
    expect(own.length === 0, own.join('\n'));
  });
});

process.exit(checks.finish());
