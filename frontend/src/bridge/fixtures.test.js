// The records here are written by the program's own encoders at build time
// (testing/pagefixtures), so a key renamed on either side fails this test.
import { existsSync, readFileSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { completeCatalogSnapshot, completeSelfUpdate, hubRuntime, templates } from './records.js';
import { projectProducts } from '../model/productState.js';

const folder = process.env.QV_PAGE_FIXTURES ?? resolve(__dirname, '../../../build/test-fixtures');
function fixture(name) {
  const path = join(folder, name);
  if (!existsSync(path)) {
    throw new Error(`${path} is missing: build the target page_fixtures (or set QV_PAGE_FIXTURES)`);
  }
  return JSON.parse(readFileSync(path, 'utf8'));
}

function missingKeys(record, template, path) {
  const missing = [];
  for (const key of Object.keys(template)) {
    if (!(key in record)) missing.push(`${path}.${key}`);
  }
  return missing;
}

describe('records written by the program', () => {
  it('the hub snapshot carries every key the page reads', () => {
    const hub = fixture('hub-snapshot.json');
    const missing = [
      ...missingKeys(hub, templates.hub, 'hub'),
      ...missingKeys(hub.zevko, templates.zevko, 'zevko'),
      ...missingKeys(hub.zevko.actions, templates.actions, 'zevko.actions'),
      ...Object.entries(hub.apps).flatMap(([id, row]) => [
        ...missingKeys(row, templates.app, `apps.${id}`),
        ...missingKeys(row.actions, templates.actions, `apps.${id}.actions`),
      ]),
    ];
    expect(missing).toEqual([]);
  });

  it('the hub snapshot passes the adapter whole', () => {
    const r = hubRuntime(fixture('hub-snapshot.json'));
    expect(r.platform).toBe('windows');
    expect(r.zevko).toMatchObject({ truth: 'known', installation: 'installed', update: 'available',
      installedVersion: '1.4.0', availableVersion: '1.5.0' });
    expect(r.zevko.actions).toMatchObject({ update: true, uninstall: true, install: false });
    expect(Object.keys(r.apps).sort()).toEqual(['corvinel', 'saxel']);
    expect(r.apps.saxel).toMatchObject({ offered: true, truth: 'known', protectedStorage: true, latestCheck: 'known' });
    expect(r.apps.corvinel).toMatchObject({ installation: 'uninstalled', installedVersion: null, protectedStorage: false });
  });

  // The app rows as the providers project them during a change: a busy row
  // offers nothing, a refused one names its holder, and extras stay an object.
  it('app rows during a change pass the adapter as projected', () => {
    const hub = fixture('hub-snapshot-apps-changing.json');
    expect(hub.apps.corvinel.extras).toEqual({});
    const r = hubRuntime(hub);
    expect(r.apps.saxel).toEqual({
      productId: 'saxel', displayName: 'Saxel', offered: true, truth: 'known', installation: 'installed',
      update: 'updating', operation: 'updating', installedVersion: '2.1.0', availableVersion: '2.2.0',
      latestCheck: 'checking', busy: true, failureKind: '', retrySafe: false,
      actions: { install: false, repair: false, open: false, update: false, checkForUpdates: false,
        uninstall: false, retry: false, cancel: false, refresh: false },
      protectedStorage: false, message: '',
    });
    expect(r.apps.corvinel).toEqual({
      productId: 'corvinel', displayName: 'Corvinel', offered: true, truth: 'known', installation: 'uninstalled',
      update: 'unknown', operation: 'idle', installedVersion: null, availableVersion: null,
      latestCheck: 'unknown', busy: false, failureKind: 'operation-busy', retrySafe: true,
      actions: { install: true, repair: false, open: false, update: false, checkForUpdates: false,
        uninstall: false, retry: false, cancel: false, refresh: true },
      protectedStorage: false,
      message: 'Zevko is being installed, updated, or changed. Wait for it to finish, then try again.',
    });
  });

  // The hub's own projection of a Zevko run by another account: refresh and
  // uninstall are its only flags, and the row must say why.
  it('a Zevko of another account shows the node\'s sentence, not "Installed"', () => {
    const r = hubRuntime(fixture('hub-snapshot-account.json'));
    const [view] = projectProducts({ zevko: r.zevko, connectionPhase: 'none', platform: r.platform,
      products: [{ app: 'zevko', lifecycle: 'available', name: 'Zevko', summary: '', platforms: ['windows'],
        assets: [], details: [], actions: [] }] }).products;
    expect(view.state).toBe('runtime-unreachable');
    expect(view.actions.primary).toMatchObject({ id: 'refresh-product-status', enabled: true });
    expect(view.actions.secondary.map((a) => [a.id, a.enabled])).toEqual([['uninstall-zevko', true]]);
    expect(r.zevko.reason).toBe('Zevko is managed by the Windows account that installed Zevko. ' +
      'Sign in with that account to manage it.');
  });

  it('the catalog snapshot carries every key the page reads', () => {
    const s = fixture('catalog-snapshot.json');
    const [product] = s.catalog.products;
    const missing = [
      ...missingKeys(s, templates.catalogSnapshot, 'snapshot'),
      ...missingKeys(s.catalog, templates.catalogSnapshot.catalog, 'catalog'),
      ...missingKeys(product, templates.product, 'product'),
      ...product.actions.flatMap((a) => missingKeys(a, { id: '', kind: '', label: '' }, `action.${a.id}`)),
    ];
    expect(missing).toEqual([]);
    const completed = completeCatalogSnapshot(s);
    expect(completed.catalog.products[0].actions.map((a) => a.capability)).toEqual(['install', 'launch', '']);
    expect(completed.catalog.products[0].details.map((d) => d.type))
      .toEqual(['heading', 'list', 'fact', 'image', 'action']);
  });

  it('the empty catalog snapshot (nulls for absent lists) completes to empty lists', () => {
    const s = completeCatalogSnapshot(fixture('catalog-snapshot-empty.json'));
    expect(s.catalog.products).toEqual([]);
    expect(s.updateRequiredApps).toEqual([]);
  });

  it('the self-update snapshot keeps every key the service writes', () => {
    const s = completeSelfUpdate(fixture('self-update-downloading.json'));
    expect(s).toEqual({
      state: 'downloading', installedVersion: '1.4.0', availableVersion: '1.5.0',
      releaseNotesURL: 'https://www.ostrevale.com/quorvantide/releases/1.5.0', reason: '', visible: true,
      canRetry: false, downloadedBytes: 1048576, totalBytes: 4194304, canCancel: true, failureClass: '',
      checkedAt: '2026-03-01T09:30:00Z',
    });
  });
});
