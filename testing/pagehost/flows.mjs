// The page's user flows against the real services on a test machine: the
// test host (quorvantide-pagehost --machine) serves the page and the
// window's bound services, Zevko's signed releases come from a release
// server on 127.0.0.1 and the installer stand-ins install them, and Debian's
// Chromium drives the page through playwright-core. One new user's life
// with Zevko, checked by what the page shows: installing it (its progress,
// a catalog refresh held back meanwhile), its details, an update, Zevko
// and then the host going away and coming back, and its removal; axe-core
// over every view and dialog met, and screenshots of each.
//   node flows.mjs --host <pagehost> --chromium <chromium> --module-path <path>
//                  --artifacts <folder> --preview-catalog <catalog.json>
// FLOWS_TRACE=1 prints the bound calls' answers, FLOWS_KEEP=1 keeps the
// test machine's folder.
import { mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { methodID } from '../../frontend/src/bridge/identifier.js';
import {
  Checks, axeViolations, expect, hostEnvironment, parseOptions, privateFolder, setTheme, startHost,
} from './harness.mjs';
import {
  squash, textOf, textsOf, partsOf, badgeOf, factsOf, actionsOf, poller, holdCalls, onBridgeAnswer, settled,
  ownErrors, withPage, bridgeCalls,
} from './pageview.mjs';

const opts = parseOptions('flows', ['host', 'chromium', 'module-path', 'artifacts', 'preview-catalog']);
const previewCatalog = JSON.parse(readFileSync(opts['preview-catalog'], 'utf8'));
const zevkoProduct = previewCatalog.products.find((p) => p.app === 'zevko');
const hubMethod = (method) => methodID(opts['module-path'], 'producthub', 'Service', method);
const catalogMethod = (method) => methodID(opts['module-path'], 'productcatalog', 'Service', method);

// Installs and updates on a loaded machine take a while; every wait polls
// for what the page shows, these are only its limits.
const longWait = 120000;
const wait = 30000;
const until = poller(wait);

const refreshBlocked = 'Finish installing or updating your product before refreshing the catalog.';
const installRows = ['DOWNLOAD RELEASE', 'VERIFY INSTALLER', 'INSTALL APPLICATION', 'START ZEVKO', 'CONFIRM READINESS'];
const updateRows = ['CHECK UPDATE', 'DOWNLOAD UPDATE', 'VERIFY UPDATE', 'INSTALL UPDATE', 'RESTART ZEVKO',
  'CONFIRM READINESS'];

const checks = new Checks('flows');
const step = (name, fn) => checks.check(name, fn, { required: true });

mkdirSync(opts.artifacts, { recursive: true });
const home = privateFolder('qv-flows-');
const host = await startHost('flows', opts.host, ['--machine', join(home.path, 'm')],
  hostEnvironment(home.path, opts['preview-catalog'])).catch((err) => {
  home.remove();
  throw err;
});
await withPage('flows', { chromium: opts.chromium, home, stopHost: () => host.stop() },
  async ({ page, consoleErrors }) => {
  // FLOWS_TRACE=1 prints each bound call's answer of the Zevko row.
  if (process.env.FLOWS_TRACE) {
    page.on('requestfailed', (r) => console.log(`trace: ${r.postData()} failed: ${r.failure()?.errorText}`));
    onBridgeAnswer(page, (r, result) => {
      const z = result?.zevko;
      if (!z) return;
      const phase = z.operationPhase || z.updatePhase || z.uninstallPhase;
      const row = `${z.state} ${z.truth} ${z.operation} ${phase} ${z.reason}`;
      console.log(`trace: ${r.request().postData()} ${r.status()} ${row}`);
    });
  }
  // What a listener hears and a reader sees of progress: every text the
  // polite live region and the progress readout take, in order.
  await page.addInitScript(() => {
    const seen = { announcements: [], readouts: [] };
    window.__flowsSeen = seen;
    const note = (list, text) => {
      if (text !== undefined && text !== list[list.length - 1]) list.push(text);
    };
    const observe = () => {
      note(seen.announcements, document.querySelector('[data-announcement]')?.textContent.trim());
      note(seen.readouts, document.querySelector('[data-progress] .readout')?.textContent.trim());
    };
    document.addEventListener('DOMContentLoaded', () => new MutationObserver(observe)
      .observe(document.body, { subtree: true, childList: true, characterData: true }));
  });

  // --- What the page shows ----------------------------------------------------

  const workspace = page.locator('#detail-workspace');
  const zevkoRow = page.locator('[data-product="zevko"] button');
  const action = (id) => workspace.locator(`.detail > .actions [data-action="${id}"]`);
  const refreshCatalog = page.locator('[data-catalog-status] [aria-label="Refresh catalog"]');
  const focusedHas = (attribute) => page.evaluate((a) => document.activeElement?.hasAttribute(a) ?? false, attribute);
  const progressTexts = () => textsOf(workspace.locator('[data-progress] > p:not(.crumb):not(.readout)'));
  const shown = {
    row: () => badgeOf(zevkoRow.locator('.badge-status')),
    badge: () => badgeOf(workspace.locator('.detail .badge-status')),
    title: () => textOf(workspace.locator('.detail-title')),
    crumb: () => textOf(workspace.locator('.crumb')),
    readout: () => textOf(workspace.locator('[data-progress] .readout')),
    announcement: () => textOf(page.locator('[data-announcement]')),
    statusLine: () => textOf(workspace.locator('.detail .status-line')),
    catalogNote: () => textOf(page.locator('[data-catalog-status] .status-text')),
    facts: () => factsOf(workspace),
    steps: () => workspace.locator('[data-progress] .step').evaluateAll((rows) => rows.map((r) => r.dataset.state)),
    // The Zevko row's own actions: label and whether it can be pressed.
    actions: () => actionsOf(workspace),
  };
  const seen = () => page.evaluate(() => window.__flowsSeen);


  // Holds every bound call (after the first call of passId, when given) so
  // that the page stands still while fn looks at it; then lets them go.
  async function frozen(fn, passId = null) {
    let passed = passId === null;
    const release = await holdCalls(page, (id) => {
      if (!passed && id === passId) {
        passed = true;
        return false;
      }
      return true;
    });
    try {
      return await fn();
    } finally {
      await release();
    }
  }


  // axe-core over the page as it stands, in both themes, and a screenshot
  // of each; the page is held still meanwhile.
  async function inspect(view) {
    for (const theme of ['light', 'dark']) {
      await checks.check(`no serious or critical accessibility violation: ${view} (${theme})`, async () => {
        await setTheme(page, theme);
        await settled(page);
        const violations = await axeViolations(page);
        await page.screenshot({ path: join(opts.artifacts, `flows-${view}-${theme}.png`) });
        expect(violations.length === 0, violations.join('\n'));
      });
    }
    await setTheme(page, 'light');
  }
  const inspectStill = (view) => frozen(() => inspect(view));

  // The progress rows a reader saw: each readout names one row by its
  // position and label, and the position never goes back.
  function expectForward(what, readouts, rows) {
    const total = String(rows.length).padStart(2, '0');
    const at = readouts.map((r) => {
      const i = rows.findIndex((row, n) => r === `${String(n + 1).padStart(2, '0')} / ${total} ${row}`);
      expect(i >= 0, `${what}: a readout that names no row: ${r}`);
      return i;
    });
    expect(at.every((p, i) => i === 0 || p >= at[i - 1]), `${what} went back: ${readouts.join(' | ')}`);
  }

  // --- The flows --------------------------------------------------------------

  await step('a new user sees Zevko ready to install', async () => {
    await page.goto(host.entry);
    await until('the Zevko row', shown.row, 'AVAILABLE · INSTALL', longWait);
    expect(await shown.title() === 'Zevko', `detail title: ${await shown.title()}`);
    expect(JSON.stringify(await shown.actions()) === JSON.stringify(['Install']), `actions: ${await shown.actions()}`);
    const facts = await shown.facts();
    expect(facts['INSTALLED VERSION'] === 'NOT INSTALLED' && facts.TARGET === 'THIS PC', JSON.stringify(facts));
    // The live region keeps its first words until the row changes.
    expect(await shown.announcement() === 'Connecting to Zevko…', `announced: ${await shown.announcement()}`);
  });
  await inspectStill('zevko-available');

  // The page reads the catalog's state every second; holding those reads
  // lets the user press Refresh catalog during the install before the page
  // has heard that refreshes wait.
  let letCatalogReadsGo = null;
  await step('installing shows its progress, with the download in progress while the package is held', async () => {
    await host.send('hold-package 1.0.0');
    letCatalogReadsGo = await holdCalls(page, (id) => id === catalogMethod('State'));
    await until('a catalog read held', () => letCatalogReadsGo.counter.held, (n) => n > 0);
    await action('install-local').click();
    await until('the install progress', shown.title, 'Installing Zevko.');
    await until('the announcement', shown.announcement, 'Installing Zevko: Download release in progress.');
    expect(await shown.readout() === '01 / 05 DOWNLOAD RELEASE', `readout: ${await shown.readout()}`);
    const steps = await shown.steps();
    expect(JSON.stringify(steps) === JSON.stringify(['IN PROGRESS', 'WAITING', 'WAITING', 'WAITING', 'WAITING']),
      `rows: ${steps}`);
    expect(await shown.crumb() === 'APPS / ZEVKO / INSTALLING', `crumb: ${await shown.crumb()}`);
    expect(await shown.row() === 'INSTALLING · IN PROGRESS', `row: ${await shown.row()}`);
    expect((await shown.actions()).length === 0, `actions while installing: ${await shown.actions()}`);
    const texts = await progressTexts();
    expect(JSON.stringify(texts) === JSON.stringify([
      'Quorvantide is preparing Zevko and its background service on this PC.',
      'Keep this PC powered on. Quorvantide will confirm when Zevko is ready.']), `texts: ${texts}`);
  });

  await step('a catalog refresh attempted while the install runs is refused, and refreshes wait', async () => {
    const isRead = (r) => r.url().endsWith('/__bridge/call') &&
      r.request().postDataJSON()?.id === catalogMethod('State');
    let read;
    try {
      expect(await refreshCatalog.isEnabled(), 'the page already knew of the install');
      await refreshCatalog.click();
      await until('the catalog note', shown.catalogNote, refreshBlocked);
      await until('the refresh button', () => refreshCatalog.isDisabled(), true);
      expect(await page.getByText('Catalog is up to date').count() === 0, 'the refused refresh says up to date');
      read = page.waitForResponse(isRead, { timeout: wait });
    } finally {
      await letCatalogReadsGo();
    }
    // The page's own reads, going again, agree.
    await read;
    await page.waitForResponse(isRead, { timeout: wait });
    expect(await shown.catalogNote() === refreshBlocked, `catalog note: ${await shown.catalogNote()}`);
    expect(await refreshCatalog.isDisabled(), 'the catalog can be refreshed during the install');
  });
  await inspectStill('install-progress');

  await step('the install ends with Zevko installed and current', async () => {
    await host.send('let-go');
    await until('the Zevko row', shown.row, 'INSTALLED · CURRENT', longWait);
    await until('the announcement', shown.announcement, 'Zevko is installed and current.');
    const facts = await shown.facts();
    expect(facts['INSTALLED VERSION'] === '1.0.0' && facts['LATEST VERSION'] === '1.0.0 · UPDATE CURRENT',
      JSON.stringify(facts));
    const actions = await shown.actions();
    expect(JSON.stringify(actions) === JSON.stringify(['Open Zevko', 'Check for updates', 'Uninstall Zevko']),
      `actions: ${actions}`);
    const { announcements, readouts } = await seen();
    expect(readouts[0] === '01 / 05 DOWNLOAD RELEASE', `readouts: ${readouts}`);
    expectForward('the install readout', readouts, installRows);
    // The live region names the same rows, in the same order.
    const named = announcements.map((a) => a.match(/^Installing Zevko: (.+) in progress\.$/)?.[1]).filter(Boolean);
    expect(named[0] === 'Download release', `announced: ${announcements.join(' | ')}`);
    expectForward('the install announcements', named.map((label) => {
      const n = installRows.indexOf(label.toUpperCase());
      return `${String(n + 1).padStart(2, '0')} / 05 ${label.toUpperCase()}`;
    }), installRows);
  });

  await step('the catalog can be refreshed again once the install is done', async () => {
    await until('the catalog note', shown.catalogNote, (t) => t !== refreshBlocked);
    await until('the refresh button', () => refreshCatalog.isEnabled(), true);
    await refreshCatalog.click();
    await until('the catalog note', shown.catalogNote, 'Catalog is up to date');
  });

  await step('Zevko\'s details: what is installed, the actions and the catalog\'s details', async () => {
    await page.locator('[data-product="saxel"] button').click();
    await until('the Saxel detail', shown.title, 'Saxel');
    await zevkoRow.click();
    await until('the Zevko detail', shown.title, 'Zevko');
    expect(await shown.crumb() === 'APPS / ZEVKO', `crumb: ${await shown.crumb()}`);
    expect(await shown.badge() === 'INSTALLED · CURRENT', `badge: ${await shown.badge()}`);
    expect(await workspace.getAttribute('aria-label') === 'Zevko product detail', 'workspace label');
    expect(await zevkoRow.getAttribute('aria-current') === 'true', 'the Zevko row is not marked current');
    expect(await textOf(workspace.locator('.description')) === zevkoProduct.summary, 'description');
    const facts = await shown.facts();
    expect(JSON.stringify(facts) === JSON.stringify({ 'INSTALLED VERSION': '1.0.0',
      'LATEST VERSION': '1.0.0 · UPDATE CURRENT', TARGET: 'THIS PC' }), JSON.stringify(facts));
    const headings = zevkoProduct.details.filter((b) => b.type === 'heading').map((b) => b.text);
    const sections = await workspace.locator('.detail-section .section-heading').allTextContents();
    expect(JSON.stringify(sections.map(squash)) === JSON.stringify(headings), `sections: ${sections}`);
    await workspace.locator('[data-catalog-image][data-loaded="true"]').first().waitFor({ timeout: wait });
  });
  await inspectStill('zevko-installed');

  await step('My Apps lists the installed Zevko', async () => {
    await page.locator('[data-tab="my-apps"]').click();
    await until('My Apps', () => page.locator('.product-list [data-product] .row-name').allTextContents(), ['Zevko']);
    expect(await shown.crumb() === 'MY APPS / ZEVKO', `crumb: ${await shown.crumb()}`);
    const count = await partsOf(page.locator('.rail .rail-item'));
    expect(count === 'All installed 01', `rail: ${count}`);
  });
  await inspectStill('my-apps');
  await page.locator('[data-tab="apps"]').click();
  await until('the Apps list', () => page.locator('.product-list [data-product]').count(),
    previewCatalog.products.length);

  await step('a published update is found and offered', async () => {
    await host.send('publish 1.1.0 3');
    await action('check-for-updates').click();
    await until('the update view', shown.title, 'Keep Zevko current.', longWait);
    expect(await shown.row() === 'UPDATE AVAILABLE · UPDATE', `row: ${await shown.row()}`);
    const versions = await partsOf(workspace.locator('.versions'));
    expect(versions === 'INSTALLED VERSION 1.0.0 → AVAILABLE VERSION 1.1.0', `versions: ${versions}`);
    await until('the announcement', shown.announcement, 'A Zevko update is available.');
    const actions = await shown.actions();
    expect(JSON.stringify(actions) === JSON.stringify(['Install update', 'Open Zevko', 'Uninstall Zevko']),
      `actions: ${actions}`);
    const texts = await textsOf(workspace.locator('.update-view > p:not(.crumb):not(.versions)'));
    expect(JSON.stringify(texts) === JSON.stringify([
      'A newer signed release is ready for this PC. Your workflows and local data are preserved.',
      'Windows asks an administrator to approve the signed Zevko installer. Quorvantide downloads and verifies ' +
        'the update, then restarts Zevko once. No workflow data is removed.']), `texts: ${texts}`);
    const facts = await shown.facts();
    expect(JSON.stringify(facts) === JSON.stringify({ TARGET: 'THIS PC', 'LOCAL DATA': 'PRESERVED',
      'ZEVKO RESTART': 'AUTOMATIC' }), JSON.stringify(facts));
  });
  await inspectStill('update-available');

  let updateFrom = 0;
  await step('installing the update shows its progress', async () => {
    updateFrom = (await seen()).readouts.length;
    await host.send('hold-package 1.1.0');
    await action('install-update').click();
    await until('the update progress', shown.title, 'Updating Zevko.');
    await until('the readout', shown.readout, '02 / 06 DOWNLOAD UPDATE', longWait);
    await until('the announcement', shown.announcement, 'Updating Zevko: Download update in progress.');
    expect(await shown.crumb() === 'APPS / ZEVKO / UPDATING', `crumb: ${await shown.crumb()}`);
    await until('the catalog note', shown.catalogNote, refreshBlocked);
  });
  await inspectStill('update-progress');

  await step('the update ends with the new version installed', async () => {
    await host.send('let-go');
    await until('the Zevko row', shown.row, 'INSTALLED · CURRENT', longWait);
    await until('the installed version', async () => (await shown.facts())['INSTALLED VERSION'], '1.1.0');
    await until('the announcement', shown.announcement, 'Zevko is installed and current.');
    expectForward('the update readout', (await seen()).readouts.slice(updateFrom), updateRows);
  });

  await step('Zevko stopped: the row cannot be confirmed, and can still be removed', async () => {
    await host.send('stop-node');
    // The user comes back to the window, which reads the row again.
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await until('the Zevko row', shown.row, 'CONNECTING · AUTO RETRY');
    expect(await shown.statusLine() === 'Connecting to Zevko… Quorvantide will keep trying automatically.',
      `status: ${await shown.statusLine()}`);
    const facts = await shown.facts();
    expect(facts['INSTALLED VERSION'] === 'UNAVAILABLE', JSON.stringify(facts));
    const actions = await shown.actions();
    expect(JSON.stringify(actions) === JSON.stringify(['Uninstall Zevko']), `actions: ${actions}`);
    expect(await shown.announcement() === 'Connecting to Zevko…', `announced: ${await shown.announcement()}`);
  });
  await inspectStill('zevko-unreachable');

  await step('Zevko started again: the reconnect brings the row back', async () => {
    await host.send('start-node');
    await until('the Zevko row', shown.row, 'INSTALLED · CURRENT', longWait);
    await until('the announcement', shown.announcement, 'Zevko is installed and current.');
    expect((await shown.facts())['INSTALLED VERSION'] === '1.1.0', 'installed version');
  });

  await step('the host going away: the row cannot be confirmed, retries follow, and it comes back', async () => {
    const refreshId = hubMethod('Refresh');
    let refused = 0;
    const refuse = (route) => {
      if (route.request().postDataJSON()?.id === refreshId) refused += 1;
      return route.abort('connectionrefused');
    };
    await page.route(bridgeCalls, refuse);
    try {
      await page.evaluate(() => window.dispatchEvent(new Event('focus')));
      await until('the Zevko row', shown.row, 'CONNECTING · AUTO RETRY');
      expect((await shown.actions()).length === 0, `actions with no host: ${await shown.actions()}`);
      // Two reconnects (after 1 s and 2 s) besides the first read.
      await until('the reads tried', () => refused, (n) => n >= 3, wait);
      const names = await page.locator('.product-list [data-product] .row-name').allTextContents();
      expect(names.length === previewCatalog.products.length, `the catalog went with the host: ${names}`);
    } finally {
      await page.unroute(bridgeCalls, refuse);
    }
    await until('the Zevko row', shown.row, 'INSTALLED · CURRENT', longWait);
    await until('the announcement', shown.announcement, 'Zevko is installed and current.');
  });

  let trigger;
  await step('removing Zevko asks first; Cancel keeps it', async () => {
    trigger = action('uninstall-zevko');
    await trigger.click();
    const confirm = workspace.locator('.confirm');
    await confirm.waitFor({ timeout: wait });
    const texts = await textsOf(confirm.locator('h2, p'));
    expect(JSON.stringify(texts) === JSON.stringify(['Uninstall Zevko?', 'Zevko will be removed from this PC.',
      'Your Zevko data will remain for a later installation.',
      'Windows will ask an administrator to approve this change. Follow the system prompt to continue.']),
    `confirmation: ${texts}`);
    await until('the focus', () => focusedHas('data-removal-cancel'), true);
  });
  await inspectStill('removal-confirmation');

  await step('the confirmation\'s Cancel returns to the Uninstall button', async () => {
    await workspace.locator('[data-removal-cancel]').click();
    await until('the confirmation', () => workspace.locator('.confirm').count(), 0);
    expect(await trigger.evaluate((el) => el === document.activeElement), 'focus did not return to Uninstall Zevko');
    expect(await shown.row() === 'INSTALLED · CURRENT', `row: ${await shown.row()}`);
  });

  let removalFrom = 0;
  await step('confirming the removal shows its progress', async () => {
    removalFrom = (await seen()).readouts.length;
    await trigger.click();
    // The page stands still once the removal has started, so that its
    // progress can be looked at however fast the removal is.
    await frozen(async () => {
      await workspace.locator('[data-removal-confirm]').click();
      await until('the removal progress', shown.title, 'Removing Zevko.');
      expect(await shown.crumb() === 'APPS / ZEVKO / REMOVING', `crumb: ${await shown.crumb()}`);
      expect(await shown.row() === 'REMOVING · IN PROGRESS', `row: ${await shown.row()}`);
      expect(/^(--|0[1-3]) \/ 03 /.test(await shown.readout()), `readout: ${await shown.readout()}`);
      const texts = await progressTexts();
      expect(texts[0] === 'Your Zevko data will remain on this PC.', `texts: ${texts}`);
      await until('the focus', () => focusedHas('data-progress'), true);
      await inspect('removal-progress');
    }, hubMethod('StartUninstall'));
  });

  await step('the removal ends with Zevko removed and ready to install again', async () => {
    await until('the Zevko row', shown.row, 'AVAILABLE · INSTALL', longWait);
    const result = workspace.locator('.result');
    await until('the removal result', () => textOf(result.locator('h2')), 'Zevko was removed');
    const reason = await textOf(result.locator('p'));
    await until('the announcement', shown.announcement, reason);
    expect((await shown.facts())['INSTALLED VERSION'] === 'NOT INSTALLED', 'installed version');
    expect(JSON.stringify(await shown.actions()) === JSON.stringify(['Install']), `actions: ${await shown.actions()}`);
    expectForward('the removal readout', (await seen()).readouts.slice(removalFrom)
      .filter((r) => r !== '-- / 03 Starting removal'), ['ADMINISTRATOR APPROVAL', 'REMOVE ZEVKO', 'CHECK REMOVAL']);
  });
  await inspectStill('removal-result');

  await step('the removal result can be dismissed', async () => {
    await workspace.locator('.result button', { hasText: 'Dismiss' }).click();
    await until('the removal result', () => workspace.locator('.result').count(), 0);
  });

  await checks.check('the page logged no errors of its own', async () => {
    // The refused calls above are reported by the browser as failed loads.
    const own = ownErrors(consoleErrors);
    expect(own.length === 0, own.join('\n'));
  });
});

process.exit(checks.finish());
