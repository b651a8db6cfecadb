// Removing desktop apps from their rows, against the real services on a
// test machine (quorvantide-pagehost --machine): the stand-in apps
// installed from their signed packages, the msiexec stand-in removing
// them, and a purge run by the elevated helper, which is the build's
// program installed root-owned in the machine's Program Files, started
// through the PowerShell stand-in and a stand-in prompt
// (QUORVANTIDE_PKEXEC) that grants or is dismissed. Each flow is checked
// by what the page shows and by what the machine holds afterwards: Saxel
// removed with its data kept, then with its data (its ProgramData folder
// gone, the storage location it reports kept), Corvinel with its data (no
// helper started), a dismissed prompt (nothing removed), and Saxel not
// reporting its storage location (the purge refused, nothing removed),
// then reporting it again (the removal completes); axe-core over the
// removal dialog and the views after it.
//   node removal_flows.mjs --host <pagehost> --chromium <chromium>
//                          --artifacts <folder> --preview-catalog <catalog.json>
// Corvinel, which the shipped preview catalog announces as coming soon, is
// offered in a copy of it. FLOWS_KEEP=1 keeps the test machine's folder.
import { cpSync, existsSync, mkdirSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import {
  Checks, axeViolations, expect, hostEnvironment, parseOptions, privateFolder, settleTransitions, startHost,
} from './harness.mjs';
import { textOf, badgeOf, factsOf, poller, ownErrors, withPage } from './pageview.mjs';

const opts = parseOptions('removal_flows', ['host', 'chromium', 'artifacts', 'preview-catalog']);

// Installs and removals on a loaded machine take a while; every wait
// polls for what the page shows, these are only its limits.
const longWait = 180000;
const wait = 30000;
const until = poller(wait);

const checks = new Checks('removal_flows');
const step = (name, fn) => checks.check(name, fn, { required: true });

mkdirSync(opts.artifacts, { recursive: true });
const home = privateFolder('qv-removal-flows-');
const machine = join(home.path, 'm', 'machine');
const installed = { saxel: join(machine, 'opt/Ostrevale/Saxel/saxel.exe'),
  corvinel: join(machine, 'opt/Ostrevale/Corvinel/Corvinel.exe') };
const saxelData = join(machine, 'var/lib/Ostrevale/Saxel');
const backups = join(home.path, 'backups', 'Saxel');

// The administrator prompt: a stand-in that notes each time it is asked,
// then grants (runs what it was given) or is dismissed (pkexec's 126).
const prompt = join(home.path, 'pkexec');
const promptLog = join(home.path, 'prompts.log');
function setPrompt(answer) {
  const then = answer === 'grant' ? 'exec "$@"' : 'exit 126';
  writeFileSync(`${prompt}.new`, `#!/bin/sh\necho "$1" >> '${promptLog}'\n${then}\n`, { mode: 0o755 });
  renameSync(`${prompt}.new`, prompt);
}
// The preview catalog, with Corvinel offered as Saxel is (the shipped one
// announces it as coming soon).
const catalogPath = join(home.path, 'catalog', 'catalog.json');
{
  // Its images beside it, as in the shipped folder.
  cpSync(join(dirname(opts['preview-catalog']), 'assets'), join(home.path, 'catalog', 'assets'), { recursive: true });
  const catalog = JSON.parse(readFileSync(opts['preview-catalog'], 'utf8'));
  const saxel = catalog.products.find((p) => p.app === 'saxel');
  const corvinel = catalog.products.find((p) => p.app === 'corvinel');
  corvinel.lifecycle = 'available';
  corvinel.actions = saxel.actions.filter((a) => a.kind === 'managed')
    .map((a) => ({ ...a, label: a.label.replace('Saxel', 'Corvinel') }));
  writeFileSync(catalogPath, JSON.stringify(catalog));
}
const promptsAsked = () => (existsSync(promptLog) ? readFileSync(promptLog, 'utf8').split('\n').filter(Boolean).length : 0);
setPrompt('grant');

const host = await startHost('removal_flows', opts.host, ['--machine', join(home.path, 'm')],
  { ...hostEnvironment(home.path, catalogPath), QUORVANTIDE_PKEXEC: prompt }).catch((err) => {
  home.remove();
  throw err;
});
await withPage('removal_flows', { chromium: opts.chromium, home, stopHost: () => host.stop() },
  async ({ page, consoleErrors }) => {

  // --- What the page shows ----------------------------------------------------

  const workspace = page.locator('#detail-workspace');
  const dialog = page.locator('[role="dialog"]');
  const shown = {
    title: () => textOf(workspace.locator('.detail-title')),
    badge: () => badgeOf(workspace.locator('.detail .badge-status')),
    row: (app) => badgeOf(page.locator(`[data-product="${app}"] .badge-status`)),
    // The row's sentence: its alert, or null.
    sentence: () => textOf(workspace.locator('.detail .box[role="alert"]')),
    // The removal results on the page: whose, heading and sentence.
    results: () => workspace.locator('.result').evaluateAll((cards) => cards.map((c) =>
      [c.dataset.result, c.querySelector('h2').textContent.trim(), c.querySelector('p').textContent.trim()])),
    facts: () => factsOf(workspace),
    // The app's own actions that can be pressed.
    actions: () => workspace.locator('.detail > .actions button:not([disabled])').evaluateAll((buttons) =>
      buttons.map((b) => b.querySelector('span').textContent.trim())),
    dialog: () => dialog.locator('h2, p, label').evaluateAll((els) => els.map((e) => e.textContent.replace(/\s+/g, ' ').trim())),
  };


  // The page's appearance through its own toggle; under an open dialog,
  // which holds the pointer, the toggle is clicked from the script.
  async function setTheme(theme) {
    const now = await page.locator('html').getAttribute('data-theme');
    if (now !== theme) await page.locator('[data-theme-toggle]').dispatchEvent('click');
    await page.waitForFunction((t) => document.documentElement.dataset.theme === t, theme);
    await settleTransitions(page);
  }

  // axe-core over the page as it stands, in both themes, and a screenshot
  // of each.
  async function inspect(view) {
    for (const theme of ['light', 'dark']) {
      await checks.check(`no serious or critical accessibility violation: ${view} (${theme})`, async () => {
        await setTheme(theme);
        const violations = await axeViolations(page);
        await page.screenshot({ path: join(opts.artifacts, `removal-flows-${view}-${theme}.png`) });
        expect(violations.length === 0, violations.join('\n'));
      });
    }
    await setTheme('light');
  }

  const names = { saxel: 'Saxel', corvinel: 'Corvinel' };
  const select = async (app) => {
    await page.locator(`[data-product="${app}"] button`).first().click();
    await until('the detail', shown.title, names[app]);
  };
  const installedActions = (app) => (a) => Array.isArray(a) && a.includes(`Uninstall ${names[app]}`);

  // Installs the app from its row and waits for the row to read installed.
  async function install(app) {
    await select(app);
    await until(`${names[app]} ready to install`, shown.actions, ['Install'], longWait);
    await workspace.locator('.detail > .actions [data-action="install-app"]').click();
    await until(`${names[app]} installed`, shown.actions, installedActions(app), longWait);
    expect((await shown.facts())['INSTALLED VERSION'] === '1.0.0', JSON.stringify(await shown.facts()));
    expect(existsSync(installed[app]), `${installed[app]} is not installed`);
  }

  // Opens the removal dialog of the selected app, checks what it says,
  // sets its data checkbox and confirms; inspectAs names the dialog's
  // views for axe. Gives what the dialog said of the data as it was
  // confirmed with the box checked.
  async function remove(app, { purge, inspectAs = null }) {
    const name = names[app];
    await workspace.locator('.detail > .actions [data-action="uninstall-app"]').click();
    await until('the removal dialog', () => dialog.count(), 1);
    await until('the dialog\'s focus', () => page.evaluate(() => document.activeElement?.hasAttribute('data-dialog-cancel')), true);
    const keep = [`Uninstall ${name}?`, `${name} will be removed from this PC.`, `Also remove ${name} data`];
    const said = await shown.dialog();
    expect(keep.every((t) => said.includes(t)), `the dialog says: ${JSON.stringify(said)}`);
    expect(!(await dialog.locator('[data-purge]').isChecked()), 'the data checkbox starts checked');
    if (inspectAs) await inspect(`${inspectAs}-dialog`);
    if (purge) {
      await dialog.locator('[data-purge]').check();
      const hint = await textOf(dialog.locator('#app-removal-hint'));
      expect(hint.startsWith(`${name} data stored on this PC is removed and cannot be recovered.`), `hint: ${hint}`);
      if (inspectAs) await inspect(`${inspectAs}-dialog-purge`);
    }
    const confirmed = purge ? await textOf(dialog.locator('#app-removal-hint')) : null;
    await dialog.locator('[data-dialog-confirm]').click();
    await until('the dialog to close', () => dialog.count(), 0, longWait);
    return confirmed;
  }

  // The app's row once removed, with its own result on its page (after a
  // removal with its data, the result repeats what the dialog said).
  const removedRow = async (app, result) => {
    await until(`${names[app]} removed`, shown.actions, ['Install'], longWait);
    const results = await shown.results();
    expect(JSON.stringify(results) === JSON.stringify([[app, `${names[app]} was removed`, result]]),
      `results: ${JSON.stringify(results)}`);
    expect(await shown.badge() === 'AVAILABLE · INSTALL', `badge: ${await shown.badge()}`);
    expect(await shown.sentence() === null, `sentence: ${await shown.sentence()}`);
    expect((await shown.facts())['INSTALLED VERSION'] === 'NOT INSTALLED', JSON.stringify(await shown.facts()));
  };

  // Saxel's data and the storage location it reports: the installed app
  // answers with the location (the stand-in's fixture).
  function writeSaxelData() {
    mkdirSync(join(saxelData, 'cache'), { recursive: true });
    writeFileSync(join(saxelData, 'settings.json'), '{"theme":"dark"}\n');
    writeFileSync(join(saxelData, 'cache', 'index.bin'), 'index');
    mkdirSync(backups, { recursive: true });
    writeFileSync(join(backups, 'backup-1.sxb'), 'backup');
  }
  const saxelReports = (fixture) => host.send(`app-fixture saxel ${JSON.stringify(fixture)}`);
  const dataKept = () => existsSync(join(saxelData, 'settings.json')) && existsSync(join(saxelData, 'cache', 'index.bin'));
  const backupsKept = () => existsSync(join(backups, 'backup-1.sxb'));

  // --- The flows --------------------------------------------------------------

  await step('Saxel installs from its row', async () => {
    await page.goto(host.entry);
    await install('saxel');
    writeSaxelData();
    await saxelReports({ storage_location: backups });
  });

  await step('removing Saxel without its data keeps the data', async () => {
    const asked = promptsAsked();
    await remove('saxel', { purge: false, inspectAs: 'saxel-removal' });
    await removedRow('saxel', 'Your Saxel data will remain for a later installation.');
    expect(!existsSync(installed.saxel), 'saxel.exe is still installed');
    expect(dataKept(), 'Saxel\'s data was removed');
    expect(backupsKept(), 'the backups were removed');
    expect(promptsAsked() === asked, 'a removal without data started the helper');
  });
  await inspect('saxel-removed');

  await step('removing Saxel with its data removes its ProgramData folder and keeps its storage location', async () => {
    await install('saxel');
    await saxelReports({ storage_location: backups });
    const asked = promptsAsked();
    await removedRow('saxel', await remove('saxel', { purge: true, inspectAs: 'saxel-purge' }));
    expect(!existsSync(installed.saxel), 'saxel.exe is still installed');
    expect(!existsSync(saxelData), `${saxelData} is still there`);
    expect(backupsKept(), 'the backups were removed');
    expect(promptsAsked() === asked + 1, `the prompt was asked ${promptsAsked() - asked} times`);
  });
  await inspect('saxel-purged');

  await step('removing Corvinel with its data starts no helper', async () => {
    await install('corvinel');
    const asked = promptsAsked();
    const said = await remove('corvinel', { purge: true });
    expect(said === 'Corvinel data stored on this PC is removed and cannot be recovered.', `the dialog said: ${said}`);
    await removedRow('corvinel', said);
    expect(!existsSync(installed.corvinel), 'Corvinel.exe is still installed');
    expect(promptsAsked() === asked, 'the helper was started');
  });

  const incomplete = 'Saxel was not fully removed. Some Saxel files remain on this computer. Try again to finish.';
  await step('a dismissed prompt leaves Saxel and its data, and the row says so', async () => {
    await select('saxel');
    await install('saxel');
    writeSaxelData();
    await saxelReports({ storage_location: backups });
    setPrompt('dismiss');
    const asked = promptsAsked();
    try {
      await remove('saxel', { purge: true });
      await until('the row\'s sentence', shown.sentence, incomplete, longWait);
    } finally {
      setPrompt('grant');
    }
    expect(promptsAsked() === asked + 1, `the prompt was asked ${promptsAsked() - asked} times`);
    expect(await shown.badge() === 'ACTION NEEDED · REMOVAL', `badge: ${await shown.badge()}`);
    expect((await shown.results()).length === 0, `results: ${JSON.stringify(await shown.results())}`);
    // The removal can be tried again from the row.
    expect(JSON.stringify(await shown.actions()) === JSON.stringify(['Try again']), `actions: ${await shown.actions()}`);
    expect(existsSync(installed.saxel), 'saxel.exe was removed');
    expect(dataKept(), 'Saxel\'s data was removed');
    expect(backupsKept(), 'the backups were removed');
  });
  await inspect('saxel-prompt-dismissed');

  const refused = 'Saxel was not removed. Quorvantide could not confirm that removing the Saxel data keeps the ' +
    'Saxel backups safe. Remove Saxel and keep its data, or move the backup location.';
  await step('Saxel not reporting its storage location: the purge is refused and nothing is removed', async () => {
    await saxelReports({ storage_location: backups, verbs: { status: { status: { storage_location: null } } } });
    const asked = promptsAsked();
    await remove('saxel', { purge: true, inspectAs: 'saxel-unreported' });
    await until('the row\'s sentence', shown.sentence, refused, longWait);
    expect(await shown.badge() === 'ACTION NEEDED · DATA KEPT', `badge: ${await shown.badge()}`);
    expect((await shown.results()).length === 0, `results: ${JSON.stringify(await shown.results())}`);
    expect(existsSync(installed.saxel), 'saxel.exe was removed');
    expect(dataKept(), 'Saxel\'s data was removed');
    expect(backupsKept(), 'the backups were removed');
    expect(promptsAsked() === asked, 'the helper was started');
  });
  await inspect('saxel-purge-refused');

  await step('once Saxel reports its storage location again, the removal with its data completes', async () => {
    await saxelReports({ storage_location: backups });
    const asked = promptsAsked();
    await removedRow('saxel', await remove('saxel', { purge: true }));
    expect(!existsSync(installed.saxel), 'saxel.exe is still installed');
    expect(!existsSync(saxelData), `${saxelData} is still there`);
    expect(backupsKept(), 'the backups were removed');
    expect(promptsAsked() === asked + 1, `the prompt was asked ${promptsAsked() - asked} times`);
  });

  await checks.check('the page logged no errors of its own', async () => {
    const own = ownErrors(consoleErrors);
    expect(own.length === 0, own.join('\n'));
  });
});

process.exit(checks.finish());
