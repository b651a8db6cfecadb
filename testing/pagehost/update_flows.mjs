// The program's own update in Chromium, against the real self-update
// service on a test machine: the test host (quorvantide-pagehost --machine
// --installed-program) runs the window's services as this build's
// Quorvantide, installed in the machine's Program Files by the msiexec
// stand-in from its signed MSI, and the program's channel offers the next
// minor version on a release server on 127.0.0.1. Checked by what the page
// shows: the start-up check's offer, "Check for updates", the dialog, an
// install with its progress, Cancel, a package failing its digest, a lost
// connection, Retry and the hand-over to the updater (a stand-in beside the
// installed program that records its argument); then, over further starts
// of the host on the same machine, the outcome of the previous update, each
// told once: the hand-over that never reported, and a succeeded, a failed
// and a restart-required update from records the test lays down. axe-core
// over every view, in both themes, and screenshots of each.
//   node update_flows.mjs --host <pagehost> --chromium <chromium> --module-path <path>
//                         --artifacts <folder> --preview-catalog <catalog.json>
// FLOWS_KEEP=1 keeps the test machine's folder.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { methodID } from '../../frontend/src/bridge/identifier.js';
import {
  Checks, axeViolations, expect, hostEnvironment, parseOptions, privateFolder, setTheme, settleTransitions,
  startHost,
} from './harness.mjs';
import { squash, poller, holdCalls, onBridgeAnswer, settled, ownErrors, withPage } from './pageview.mjs';

const opts = parseOptions('update_flows', ['host', 'chromium', 'module-path', 'artifacts', 'preview-catalog']);
const updateMethods = new Map(['State', 'StartStartupCheck', 'CheckNow', 'Retry', 'InstallNow', 'CancelDownload']
  .map((m) => [methodID(opts['module-path'], 'appupdate', 'Service', m), m]));
const methodOf = (name) => [...updateMethods].find(([, m]) => m === name)[0];

// Every wait polls for what the page shows; these are only its limits. The
// first start builds and installs the program's packages.
const firstStart = 900000;
const start = 240000;
const longWait = 120000;
const wait = 30000;
const until = poller(wait);

const sentence = {
  untrusted: 'Quorvantide stopped the update because it could not verify the release.',
  download: 'Quorvantide could not download the update. Try again.',
  connection: 'Quorvantide could not check for updates. Check your connection and try again.',
  current: 'Quorvantide is up to date.',
  restart: 'Quorvantide was updated. Restart Windows to finish the update.',
  updater: 'Quorvantide could not start the update installer. The installed version is unchanged.',
};

const checks = new Checks('update_flows');
const step = (name, fn) => checks.check(name, fn, { required: true });

mkdirSync(opts.artifacts, { recursive: true });
const home = privateFolder('qv-update-flows-');
const env = hostEnvironment(home.path, opts['preview-catalog']);
const startMachine = (limit) => startHost('update_flows', opts.host,
  ['--machine', join(home.path, 'm'), '--installed-program'], env, { startLimit: limit });
let host;
await withPage('update_flows', { chromium: opts.chromium, home, stopHost: async () => host?.stop() },
  async ({ page, consoleErrors }) => {
  host = await startMachine(firstStart);
  // The update service's answers to the page, for what the page does not
  // print (the failure class) and to know that a quiet check has ended, in
  // the order they arrived. Each carries the number of the bound call that
  // asked for it (the page's calls numbered as it makes them) and how many
  // calls had been made when it arrived: a step reads the answer of its own
  // call, or one asked for after it, never merely the latest, which a poll
  // asked for earlier can overtake.
  const answers = [];
  let calls = 0;
  const numbers = new WeakMap();
  page.on('request', (q) => {
    if (q.url().endsWith('/__bridge/call')) numbers.set(q, ++calls);
  });
  onBridgeAnswer(page, (r, result) => {
    const method = updateMethods.get(r.request().postDataJSON()?.id);
    if (method && result && typeof result.state === 'string') {
      answers.push({ method, call: numbers.get(r.request()) ?? 0, callsBefore: calls, ...result });
    }
  });
  const latest = () => answers.at(-1) ?? null;
  const said = (a) => a && `${a.method}: ${a.state}${a.failureClass ? ` (${a.failureClass})` : ''}`;
  // Waits for the answer of the page's first call of method made after the
  // step's mark (calls, before the step acts), then for the first answer,
  // that one or one asked for after it arrived, that holds; gives it.
  async function answerAfter(mark, method, what, holds, timeout = longWait) {
    const own = await until(`the answer of ${method}`, () => answers.find((a) => a.call > mark && a.method === method)
      ?? null, (a) => a !== null, timeout);
    const found = await until(what, () => answers.find((a) => (a === own || a.call > own.callsBefore) && holds(a)) ??
      said(latest()), (a) => typeof a === 'object' && a !== null, timeout);
    return found;
  }
  const failing = (a) => a.state === 'failed';

  // --- What the page shows ----------------------------------------------------

  const dialog = page.locator('[role="dialog"]:has(#update-title)');
  const banner = page.locator('section.update-banner');
  const checkButton = page.locator('[data-check-updates]');
  const shown = {
    // The update dialog: title, text and buttons (label, and whether it can
    // be pressed), or null.
    dialog: async () => (await dialog.evaluateAll((ds) => ds.map((d) => ({
      title: d.querySelector('#update-title').textContent.trim(),
      text: d.querySelector('#update-text').textContent.replace(/\s+/g, ' ').trim(),
      buttons: [...d.querySelectorAll('button')].map((b) => `${b.textContent.trim()}${b.disabled ? ' (disabled)' : ''}`),
    }))))[0] ?? null,
    // The update banner: title, readout, progress value and buttons, or null.
    banner: async () => (await banner.evaluateAll((bs) => bs.map((b) => ({
      title: b.querySelector('.banner-title').textContent.trim(),
      readout: b.querySelector('.mono').textContent.trim(),
      value: b.querySelector('[role="progressbar"]').getAttribute('aria-valuenow'),
      buttons: [...b.querySelectorAll('button')].map((x) => x.textContent.trim()),
    }))))[0] ?? null,
    check: () => checkButton.evaluate((b) => `${b.textContent.trim()}${b.disabled ? ' (disabled)' : ''}`),
    note: async () => (await page.locator('.rail-note').allTextContents()).map(squash)[0] ?? null,
    version: async () => squash(await page.locator('.rail-version').textContent()),
    focused: () => page.evaluate(() => document.activeElement?.textContent.trim() ?? ''),
  };


  // The appearance through the page's own toggle; behind a modal dialog,
  // which takes the pointer, the toggle is clicked by an event of its own.
  async function themed(theme) {
    if ((await dialog.count()) === 0) {
      await setTheme(page, theme);
      return;
    }
    if (await page.locator('html').getAttribute('data-theme') !== theme) {
      await page.locator('[data-theme-toggle]').dispatchEvent('click');
    }
    await page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
    await settleTransitions(page);
  }

  // axe-core over the page as it stands, in both themes, and a screenshot
  // of each; the update's reads are held meanwhile, so the view stands still.
  async function inspect(view) {
    const release = await holdCalls(page, (id) => updateMethods.has(id));
    try {
      for (const theme of ['light', 'dark']) {
        await checks.check(`no serious or critical accessibility violation: ${view} (${theme})`, async () => {
          await themed(theme);
          await settled(page);
          const violations = await axeViolations(page);
          await page.screenshot({ path: join(opts.artifacts, `update-flows-${view}-${theme}.png`) });
          expect(violations.length === 0, violations.join('\n'));
        });
      }
      await themed('light');
    } finally {
      await release();
    }
  }

  const offerDialog = (version) => ({ title: 'Quorvantide update available',
    text: `Version ${version} is ready to install.`, buttons: ['Later', 'Install Now'] });
  const failedDialog = (text) => ({ title: 'Quorvantide update failed', text, buttons: ['Retry', 'Close'] });
  const parts = (answer, pattern, what) => {
    const found = answer.match(pattern);
    expect(found, `${what}: ${answer}`);
    return found;
  };
  const transactions = async () => (await host.send('transactions')).replace(/^pagehost: transactions: /, '');

  // A start of the host again on the same machine: the program's next start.
  async function restart() {
    await host.stop();
    answers.length = 0;
    host = await startMachine(start);
    await page.goto(host.entry);
  }

  // The quiet check has ended and shown nothing: no dialog, no banner, no
  // note, and "Check for updates" can be pressed.
  async function expectQuietStart(state) {
    await until('the start-up check', () => latest() && `${latest().state} ${latest().visible}`, `${state} false`,
      longWait);
    await until('the check button', shown.check, 'Check for updates');
    await settled(page);
    expect(await shown.dialog() === null, `a dialog: ${JSON.stringify(await shown.dialog())}`);
    expect(await shown.banner() === null, `a banner: ${JSON.stringify(await shown.banner())}`);
    expect(await shown.note() === null, `a note: ${await shown.note()}`);
  }

  // --- The flows --------------------------------------------------------------

  const [, installed, offered] = parts(await host.send('program-versions'),
    /^pagehost: program (\S+) installed, (\S+) offered$/, 'the program versions');

  await step('the start-up check offers the newer release', async () => {
    await page.goto(host.entry);
    await until('the update dialog', shown.dialog, offerDialog(offered), longWait);
    await until('the focus', shown.focused, 'Install Now');
    const notes = dialog.locator('a', { hasText: 'Read release notes' });
    expect(await notes.getAttribute('href') === `https://www.ostrevale.com/quorvantide/releases/${offered}`,
      `release notes: ${await notes.getAttribute('href')}`);
    expect(await notes.getAttribute('target') === '_blank', 'the release notes open in this window');
    expect(await notes.getAttribute('rel') === 'noopener noreferrer', `rel: ${await notes.getAttribute('rel')}`);
    // The rail says the version is unavailable until shell.Info.About has
    // answered, which may come after the offer.
    await until('the rail', shown.version, `Version ${installed}`);
    expect(await shown.banner() === null, `a banner: ${JSON.stringify(await shown.banner())}`);
    // The answer is recorded once its body is read, which may come after the
    // page has shown it.
    const offer = await until('the offering answer', () => answers.find((a) => a.state === 'available') ?? null,
      (a) => a !== null);
    expect(offer.method === 'State' || offer.method === 'StartStartupCheck', `offered by ${offer.method}`);
  });
  await inspect('startup-offer');

  await step('Later closes the dialog', async () => {
    await dialog.locator('button', { hasText: 'Later' }).click();
    await until('the update dialog', shown.dialog, null);
    await until('the check button', shown.check, 'Check for updates');
  });

  await step('"Check for updates" checks while the page waits, then offers the release again; Escape is Later',
    async () => {
    const release = await holdCalls(page, (id) => id === methodOf('CheckNow'));
    try {
      await checkButton.click();
      await until('the check button', shown.check, 'Checking… (disabled)');
      // The last offer stays shown until the check answers, and cannot be
      // acted on meanwhile.
      await until('the update dialog while checking', shown.dialog, { ...offerDialog(offered),
        buttons: ['Later (disabled)', 'Install Now (disabled)'] });
      await until('the dialog\'s busy mark', () => dialog.getAttribute('aria-busy'), 'true');
    } finally {
      await release();
    }
    await until('the update dialog', shown.dialog, offerDialog(offered));
    await page.keyboard.press('Escape');
    await until('the update dialog', shown.dialog, null);
    await checkButton.click();
    await until('the update dialog', shown.dialog, offerDialog(offered));
  });

  await step('installing shows the download\'s progress in the banner', async () => {
    await host.send(`hold-program ${offered}`);
    await dialog.locator('button', { hasText: 'Install Now' }).click();
    // Half of the package arrives; the rest is held.
    await until('the update banner', shown.banner, { title: 'Downloading Quorvantide update', readout: '50%',
      value: '50', buttons: ['Cancel'] }, longWait);
    expect(await shown.dialog() === null, `a dialog during the download: ${JSON.stringify(await shown.dialog())}`);
    await until('the check button', shown.check, 'Check for updates (disabled)');
  });
  await inspect('download-progress');

  await step('Cancel stops the download, leaves nothing behind and offers the release again', async () => {
    const mark = calls;
    await banner.locator('button', { hasText: 'Cancel' }).click();
    await until('the update banner', shown.banner, null);
    await until('the update dialog', shown.dialog, offerDialog(offered));
    const offeredAgain = await answerAfter(mark, 'CancelDownload', 'the offer after the cancel',
      (a) => a.state === 'available');
    expect(offeredAgain.reason === 'The update download was canceled.', `reason: ${offeredAgain.reason}`);
    await until('the transactions', transactions, 'none');
  });

  await step('a package failing its digest stops the update with the safety sentence', async () => {
    await host.send('restore-program-releases');
    await host.send(`break-program-digest ${offered}`);
    const mark = calls;
    await dialog.locator('button', { hasText: 'Install Now' }).click();
    await until('the update dialog', shown.dialog, failedDialog(sentence.untrusted), longWait);
    await until('the focus', shown.focused, 'Retry');
    const failure = await answerAfter(mark, 'InstallNow', 'the failed install', failing);
    expect(failure.failureClass === 'safety', `failure class: ${failure.failureClass}`);
    expect(await shown.banner() === null, 'the banner stays');
    await until('the transactions', transactions, 'none');
  });
  await inspect('failed-safety');

  await step('Retry checks again and offers the release', async () => {
    await dialog.locator('button', { hasText: 'Retry' }).click();
    await until('the update dialog', shown.dialog, offerDialog(offered), longWait);
  });

  await step('a connection lost during the download fails it, and Retry then fails its check', async () => {
    await host.send('restore-program-releases');
    await host.send('drop-program-connection');
    const download = calls;
    await dialog.locator('button', { hasText: 'Install Now' }).click();
    await until('the update dialog', shown.dialog, failedDialog(sentence.download), longWait);
    const lost = await answerAfter(download, 'InstallNow', 'the failed download', failing);
    expect(lost.failureClass === 'check', `failure class of the download: ${lost.failureClass}`);
    const retry = calls;
    await dialog.locator('button', { hasText: 'Retry' }).click();
    await until('the update dialog', shown.dialog, failedDialog(sentence.connection), longWait);
    const recheck = await answerAfter(retry, 'Retry', 'the failed check', failing);
    expect(recheck.failureClass === 'check', `failure class of the check: ${recheck.failureClass}`);
    await until('the focus', shown.focused, 'Retry');
  });
  await inspect('failed-connection');

  await step('with the connection back, Retry offers the release again', async () => {
    await host.send('restore-program-releases');
    await dialog.locator('button', { hasText: 'Retry' }).click();
    await until('the update dialog', shown.dialog, offerDialog(offered), longWait);
  });

  let declined = '';
  await step('a declined elevation prompt fails the hand-over and leaves the change lock free', async () => {
    await host.send('decline-prompt');
    const mark = calls;
    await dialog.locator('button', { hasText: 'Install Now' }).click();
    await until('the update dialog', shown.dialog, failedDialog(sentence.updater), longWait);
    await until('the focus', shown.focused, 'Retry');
    const failure = await answerAfter(mark, 'InstallNow', 'the failed hand-over', failing);
    expect(failure.failureClass === 'check', `failure class: ${failure.failureClass}`);
    expect(await host.send('updater-runs') === 'pagehost: updater runs: none', 'the updater ran');
    expect(await host.send('change-lock') === 'pagehost: change lock free', 'the change lock is held after the prompt');
    // Marked for replacement, with its package: told at the next start.
    [, declined] = parts(await transactions(), /^([0-9a-f]{32}) verified replacement-requested package$/,
      'the transactions');
  });
  await inspect('failed-prompt');

  await step('with the prompt accepted again, Retry offers the release', async () => {
    await host.send('accept-prompt');
    await dialog.locator('button', { hasText: 'Retry' }).click();
    await until('the update dialog', shown.dialog, offerDialog(offered), longWait);
  });

  let handedOver = '';
  await step('Install Now downloads, verifies and hands over to the updater with the transaction', async () => {
    const mark = calls;
    await dialog.locator('button', { hasText: 'Install Now' }).click();
    const runs = await until('the updater', () => host.send('updater-runs'), (a) => a !== 'pagehost: updater runs: none',
      longWait);
    // One run, with the transaction's identifier as its one argument.
    [, handedOver] = parts(runs, /^pagehost: updater runs: 1 ([0-9a-f]{32})$/, 'the updater\'s runs');
    expect(handedOver !== declined, 'the retry handed over the declined transaction');
    await until('the transactions', transactions,
      (t) => t.includes(`${handedOver} verified replacement-requested package`));
    // Held from the updater's start until the program has closed its window.
    await until('the change lock', () => host.send('change-lock'), 'pagehost: change lock free');
    await answerAfter(mark, 'InstallNow', 'the update state "installing"', (a) => a.state === 'installing',
      wait);
    // The page may take that answer after the recorder has: what it shows
    // for it is waited for.
    await until('the update dialog', shown.dialog, null);
    await until('the update banner', shown.banner, null);
    await until('the check button', shown.check, 'Check for updates (disabled)');
  });
  await inspect('handed-over');

  // --- The next starts ------------------------------------------------------

  const notConfirmed = `Quorvantide could not confirm completion of the previous update. Installed version: ${installed}.` +
    ' Check for updates or contact support.';

  // Neither hand-over was confirmed by an updater: each is told as a
  // failure, one per start, the greater identifier first.
  const told = (id) => `${id} verified replacement-requested reported`;
  await step('the next start reports that a handed-over update did not complete', async () => {
    await restart();
    await until('the update dialog', shown.dialog, failedDialog(notConfirmed), longWait);
    await until('the focus', shown.focused, 'Retry');
    const [first, second] = [declined, handedOver].sort().reverse();
    await until('the transactions', transactions, [told(first), `${second} verified replacement-requested package`]
      .sort().join('; '));
  });
  await inspect('startup-not-confirmed');

  await step('Retry from the start-up failure checks and offers the release', async () => {
    await dialog.locator('button', { hasText: 'Retry' }).click();
    await until('the update dialog', shown.dialog, offerDialog(offered), longWait);
  });

  await step('the start after it reports the other; each is told once, its package removed', async () => {
    await restart();
    await until('the update dialog', shown.dialog, failedDialog(notConfirmed), longWait);
    await until('the transactions', transactions, [told(declined), told(handedOver)].sort().join('; '));
  });

  // Each outcome is told at one start; the start after it tells nothing,
  // its quiet check finding this version current.
  async function quietStartThen(outcome) {
    await host.stop();
    answers.length = 0;
    host = await startMachine(start);
    await host.send(`publish-program ${installed}`);
    await page.goto(host.entry);
    await expectQuietStart('current');
    if (!outcome) return '';
    return parts(await host.send(`previous-update ${outcome}`), new RegExp(`^pagehost: laid down ${outcome} ([0-9a-f]{32})$`),
      'the laid-down record')[1];
  }

  let succeeded = '';
  await step('the start after it shows nothing, and a manual check says the version is current', async () => {
    succeeded = await quietStartThen('succeeded');
    await checkButton.click();
    await until('the rail note', shown.note, sentence.current);
    expect(await shown.dialog() === null, `a dialog: ${JSON.stringify(await shown.dialog())}`);
  });
  await inspect('current');

  await step('a succeeded update is reported at the next start', async () => {
    await restart();
    await until('the update dialog', shown.dialog, { title: 'Quorvantide updated',
      text: `Quorvantide ${installed} was installed successfully.`, buttons: ['Close'] }, longWait);
    await until('the focus', shown.focused, 'Close');
    // Its package is removed once it is told.
    await until('the transactions', transactions, (t) => t.includes(`${succeeded} succeeded replacement-requested`) &&
      !t.includes(`${succeeded} succeeded replacement-requested package`));
  });
  await inspect('startup-succeeded');

  let failed = '';
  await step('Close closes it, and the start after it shows nothing', async () => {
    await dialog.locator('button', { hasText: 'Close' }).click();
    await until('the update dialog', shown.dialog, null);
    failed = await quietStartThen('failed');
  });

  await step('a failed update is reported at the next start', async () => {
    await restart();
    await until('the update dialog', shown.dialog, failedDialog(notConfirmed), longWait);
    await until('the transactions', transactions, (t) => t.includes(`${failed} failed replacement-requested reported`) &&
      !t.includes(`${failed} failed replacement-requested reported package`));
  });
  await inspect('startup-failed');

  let restartRequired = '';
  await step('the start after it shows nothing', async () => {
    restartRequired = await quietStartThen('restart-required');
  });

  const restartDialog = { title: 'Quorvantide updated', text: sentence.restart, buttons: ['Close'] };
  await step('an update waiting for Windows to restart is reported at the next start', async () => {
    await restart();
    await until('the update dialog', shown.dialog, restartDialog, longWait);
    await until('the focus', shown.focused, 'Close');
  });
  await inspect('startup-restart-required');

  await step('it is reported again at every start until the new version runs', async () => {
    await restart();
    await until('the update dialog', shown.dialog, restartDialog, longWait);
    await until('the transactions', transactions,
      (t) => t.includes(`${restartRequired} verified replacement-requested package`));
  });

  await checks.check('the page logged no errors of its own', async () => {
    // The dropped connections above are reported by the browser as failed loads.
    const own = ownErrors(consoleErrors);
    expect(own.length === 0, own.join('\n'));
  });
});

process.exit(checks.finish());
