import { describe, expect, it } from 'vitest';
import { appsFilters, myAppsFilters, projectProducts } from './productState.js';
import { rowPresentation, statusPresentation } from './productPresentation.js';
import { platformCopy } from './platformCopy.js';

const noFlags = { install: false, repair: false, open: false, update: false, checkForUpdates: false,
  uninstall: false, retry: false, cancel: false, refresh: false };
const flags = (...on) => ({ ...noFlags, ...Object.fromEntries(on.map((f) => [f, true])) });

const product = (app, over = {}) => ({ app, lifecycle: 'available', name: app[0].toUpperCase() + app.slice(1),
  summary: `${app} summary`, platforms: ['windows', 'darwin'], assets: [], details: [], actions: [], ...over });
const managed = (...caps) => caps.map((c) => ({ id: c, kind: 'managed', capability: c, label: c }));
const zevkoProduct = product('zevko', { actions: managed('install', 'launch', 'update') });
const saxelProduct = product('saxel', { actions: managed('install', 'launch', 'update', 'uninstall') });

const zevko = (over = {}) => ({ truth: 'known', installation: 'installed', update: 'current', operation: 'idle',
  installedVersion: '1.0.0', availableVersion: '1.0.0', actions: flags('open', 'checkForUpdates', 'refresh'),
  failureKind: '', ...over });
const app = (over = {}) => ({ productId: 'saxel', displayName: 'Saxel', offered: true, truth: 'known',
  installation: 'installed', update: 'current', operation: 'idle', installedVersion: '2.0.0',
  availableVersion: '2.0.0', latestCheck: 'known', busy: false, failureKind: '', retrySafe: false,
  actions: flags('open', 'checkForUpdates', 'update', 'uninstall', 'install', 'refresh'), protectedStorage: false,
  message: '', ...over });

const ids = (view) => ({
  state: view.state,
  primary: view.actions.primary ? `${view.actions.primary.id}${view.actions.primary.label === 'Try again' ? ':again' : ''}` : null,
  secondary: view.actions.secondary.map((a) => a.id),
});

function zevkoRow(runtime, connectionPhase = 'none') {
  return projectProducts({ zevko: runtime, connectionPhase, platform: 'windows', products: [zevkoProduct] }).products[0];
}

describe('Zevko rules, first that applies', () => {
  it.each([
    ['uninstalling beats everything', zevko({ operation: 'uninstalling', truth: 'unreachable' }), 'none',
      { state: 'uninstalling', primary: null, secondary: [] }],
    ['not known while connecting', { truth: 'unknown' }, 'connecting', { state: 'runtime-connecting', primary: null, secondary: [] }],
    ['not known when delayed', { truth: 'unreachable' }, 'delayed', { state: 'runtime-delayed', primary: 'retry-connection', secondary: [] }],
    ['unknown and settled', { truth: 'unknown' }, 'none', { state: 'runtime-unknown', primary: 'refresh-product-status', secondary: [] }],
    ['unreachable with the uninstall flag', { truth: 'unreachable', actions: { uninstall: true } }, 'none',
      { state: 'runtime-unreachable', primary: 'refresh-product-status', secondary: ['uninstall-zevko'] }],
    ['known but only refresh allowed', zevko({ actions: flags('refresh') }), 'none',
      { state: 'runtime-unreachable', primary: 'refresh-product-status', secondary: [] }],
    ['known with refresh and uninstall only (a node of another account)', zevko({ actions: flags('refresh', 'uninstall') }),
      'none', { state: 'runtime-unreachable', primary: 'refresh-product-status', secondary: ['uninstall-zevko'] }],
    ['installing', zevko({ operation: 'installing', actions: flags() }), 'none',
      { state: 'installing', primary: null, secondary: [] }],
    ['install failed, retry and cancel allowed', zevko({ operation: 'install-failed', actions: flags('retry', 'cancel', 'uninstall') }), 'none',
      { state: 'install-failed', primary: 'retry-install', secondary: ['cancel-install', 'uninstall-zevko'] }],
    ['install failed, no retry', zevko({ operation: 'install-failed', actions: flags('refresh', 'open') }), 'none',
      { state: 'install-failed', primary: 'refresh-product-status', secondary: [] }],
    ['recovery with repair', zevko({ failureKind: 'recovery-needed', actions: flags('repair', 'open') }), 'none',
      { state: 'recovery-needed', primary: 'repair-zevko', secondary: ['refresh-product-status'] }],
    ['uninstalled and idle', zevko({ installation: 'uninstalled', actions: flags('install', 'refresh') }), 'none',
      { state: 'available', primary: 'install-local', secondary: [] }],
    ['uninstalled while updating', zevko({ installation: 'uninstalled', operation: 'updating', actions: flags('install', 'refresh') }), 'none',
      { state: 'runtime-unknown', primary: 'refresh-product-status', secondary: [] }],
    ['update failure with update allowed', zevko({ failureKind: 'update-reverted', actions: flags('update', 'open', 'uninstall') }), 'none',
      { state: 'update-failed', primary: 'install-update', secondary: ['open-zevko', 'uninstall-zevko'] }],
    ['update failure without update', zevko({ failureKind: 'download-failed', actions: flags('refresh', 'checkForUpdates') }), 'none',
      { state: 'update-failed', primary: 'refresh-product-status', secondary: [] }],
    ['recovery without repair', zevko({ failureKind: 'recovery-needed', actions: flags('open', 'refresh') }), 'none',
      { state: 'recovery-needed', primary: 'refresh-product-status', secondary: ['open-zevko'] }],
    ['updating by its update word', zevko({ update: 'updating', actions: flags('open', 'refresh') }), 'none',
      { state: 'updating', primary: null, secondary: ['open-zevko'] }],
    ['update available', zevko({ update: 'available', actions: flags('update', 'open', 'uninstall') }), 'none',
      { state: 'update-available', primary: 'install-update', secondary: ['open-zevko', 'uninstall-zevko'] }],
    ['update unknown', zevko({ update: 'unknown' }), 'none',
      { state: 'installed-unknown', primary: 'open-zevko', secondary: ['check-for-updates'] }],
    ['current', zevko(), 'none', { state: 'installed-current', primary: 'open-zevko', secondary: ['check-for-updates'] }],
  ])('%s', (_name, runtime, phase, want) => {
    expect(ids(zevkoRow(runtime, phase))).toEqual(want);
  });

  it.each([['connecting', 'delayed', 'retry-connection'], ['settled', 'none', 'refresh-product-status']])(
    'an uncertain row (%s) can always be asked again', (_n, phase, id) => {
      expect(zevkoRow({ truth: 'unreachable' }, phase).actions.primary).toMatchObject({ id, enabled: true });
    });

  it('enables each action by its own flag', () => {
    const view = zevkoRow(zevko({ update: 'available', actions: flags('open', 'refresh', 'checkForUpdates') }));
    expect(view.actions.primary).toMatchObject({ id: 'install-update', enabled: false });
    expect(view.actions.secondary[0]).toMatchObject({ id: 'open-zevko', enabled: true });
  });
});

function appRow(runtime, { checking = false, lastAction, catalogProduct = saxelProduct } = {}) {
  return projectProducts({ zevko: zevko(), platform: 'windows', products: [catalogProduct],
    appRuntimes: { saxel: runtime }, lastAppActions: lastAction ? { saxel: lastAction } : {}, appsReported: true,
    checkingApps: new Set(checking ? ['saxel'] : []) }).products[0];
}

describe('app rules, first that applies', () => {
  it.each([
    ['busy removing', app({ busy: true, operation: 'uninstalling', truth: 'unreachable' }), {},
      { state: 'uninstalling', primary: null, secondary: [] }],
    ['busy with an unknown operation shows installing', app({ busy: true, operation: 'idle' }), {},
      { state: 'installing', primary: null, secondary: [] }],
    ['unreachable', app({ truth: 'unreachable' }), {}, { state: 'runtime-unreachable', primary: 'refresh-app', secondary: [] }],
    ['being checked, nothing known yet', app({ truth: 'unknown' }), { checking: true },
      { state: 'runtime-connecting', primary: null, secondary: [] }],
    ['being checked with a message', app({ truth: 'unknown', message: 'Saxel did not answer.' }), { checking: true },
      { state: 'runtime-unknown', primary: 'refresh-app', secondary: [] }],
    ['installation unknown', app({ installation: 'unknown' }), {}, { state: 'runtime-unknown', primary: 'refresh-app', secondary: [] }],
    ['uninstalled, removal incomplete', app({ installation: 'uninstalled', failureKind: 'uninstall-incomplete' }), {},
      { state: 'uninstall-incomplete', primary: 'refresh-app', secondary: [] }],
    ['uninstalled, busy elsewhere', app({ installation: 'uninstalled', failureKind: 'operation-busy' }), {},
      { state: 'available', primary: 'install-app', secondary: [] }],
    ['uninstalled, failed and retry-safe', app({ installation: 'uninstalled', failureKind: 'installation-failed', retrySafe: true }), {},
      { state: 'install-failed', primary: 'install-app:again', secondary: [] }],
    ['uninstalled, failed, not retry-safe', app({ installation: 'uninstalled', failureKind: 'installation-failed' }), {},
      { state: 'install-failed', primary: 'refresh-app', secondary: [] }],
    ['contract mismatch', app({ failureKind: 'contract-mismatch', actions: flags('repair') }), {},
      { state: 'action-failed', primary: 'refresh-app', secondary: [] }],
    ['repair allowed', app({ actions: flags('repair', 'refresh') }), {},
      { state: 'recovery-needed', primary: 'repair-app', secondary: ['refresh-app'] }],
    ['removal incomplete, retry-safe', app({ failureKind: 'uninstall-incomplete', retrySafe: true }), {},
      { state: 'uninstall-incomplete', primary: 'uninstall-app:again', secondary: [] }],
    ['data kept', app({ failureKind: 'purge-protected' }), {},
      { state: 'purge-protected', primary: 'uninstall-app', secondary: ['open-app', 'check-updates'] }],
    ['removal failed', app({ failureKind: 'uninstall-failed' }), {},
      { state: 'action-failed', primary: 'uninstall-app:again', secondary: ['open-app', 'check-updates'] }],
    ['busy app after a removal', app({ failureKind: 'app-busy' }), { lastAction: 'uninstall-app' },
      { state: 'app-busy', primary: 'uninstall-app:again', secondary: ['check-updates'] }],
    ['busy app after an update', app({ failureKind: 'app-busy' }), { lastAction: 'update-app' },
      { state: 'app-busy', primary: 'update-app:again', secondary: ['check-updates', 'uninstall-app'] }],
    ['release changed', app({ failureKind: 'release-changed' }), {},
      { state: 'release-changed', primary: 'check-updates', secondary: ['open-app', 'uninstall-app'] }],
    ['update failed, update allowed', app({ failureKind: 'hub-too-old' }), {},
      { state: 'update-failed', primary: 'update-app:again', secondary: ['open-app', 'uninstall-app'] }],
    ['update failed, no update', app({ failureKind: 'update-failed', actions: flags('open') }), {},
      { state: 'update-failed', primary: 'check-updates', secondary: ['open-app', 'uninstall-app'] }],
    ['update available', app({ update: 'available' }), {},
      { state: 'update-available', primary: 'update-app', secondary: ['open-app', 'uninstall-app'] }],
    ['update available with another failure', app({ update: 'available', failureKind: 'version-mismatch' }), {},
      { state: 'action-failed', primary: 'update-app', secondary: ['open-app', 'uninstall-app'] }],
    ['action unavailable is no failure', app({ failureKind: 'action-unavailable' }), {},
      { state: 'installed-current', primary: 'open-app', secondary: ['check-updates', 'uninstall-app'] }],
    ['update unknown', app({ update: 'unknown' }), {},
      { state: 'installed-unknown', primary: 'open-app', secondary: ['check-updates', 'uninstall-app'] }],
    ['no uninstall capability declared', app(), { catalogProduct: product('saxel', { actions: managed('install', 'launch', 'update') }) },
      { state: 'installed-current', primary: 'open-app', secondary: ['check-updates'] }],
  ])('%s', (_name, runtime, options, want) => {
    expect(ids(appRow(runtime, options))).toEqual(want);
  });

  it('names its actions by the app and prohibits every Zevko action', () => {
    const view = appRow(app({ displayName: '' }));
    expect(view.actions.secondary.map((a) => a.label)).toEqual(['Check for updates', 'Uninstall Saxel']);
    expect(view.actions.primary).toMatchObject({ label: 'Open Saxel', appId: 'saxel', executionClass: 'managed' });
    expect(view.actions.prohibited).toContain('uninstall-zevko');
  });

  it.each([
    ['installation unknown while the truth is unknown', app({ truth: 'unknown' }), 'unknown', 'current'],
    ['update not applicable while uninstalled', app({ installation: 'uninstalled' }), 'uninstalled', 'not-applicable'],
  ])('facts: %s', (_name, runtime, installation, update) => {
    expect(appRow(runtime).facts).toMatchObject({ installation, update });
  });
});

describe('projection of the catalog', () => {
  const external = { id: 'site', kind: 'external', capability: '', label: 'Visit' };
  const base = { zevko: zevko(), platform: 'windows' };

  it('skips retired products and numbers provisional marks by list position', () => {
    const r = projectProducts({ ...base, products: [product('old', { lifecycle: 'retired' }),
      product('kite', { lifecycle: 'coming-soon' }), product('tool'), zevkoProduct] });
    expect(r.products.map((p) => [p.id, p.state, p.catalog.mark.kind, p.catalog.mark.number]))
      .toEqual([['kite', 'coming-soon', 'provisional', '01'], ['tool', 'available', 'generic', undefined],
        ['zevko', 'installed-current', 'approved', undefined]]);
  });

  it('a product needing a newer program keeps its state and shows no actions', () => {
    const [view] = projectProducts({ ...base, products: [product('tool', { actions: [external] })], updateRequiredApps: ['tool'] }).products;
    expect(view.state).toBe('available');
    expect(view.actions.primary).toBeNull();
    expect(view.actions.secondary).toEqual([]);
  });

  it.each([
    ['windows', ['darwin'], 'Tool is not available for This PC.'],
    ['macos', ['darwin'], undefined],
    ['macos', ['windows'], 'Tool is not available for This Mac.'],
    ['unknown', [], undefined],
  ])('on %s a product for %j is compatible unless the message says otherwise', (platform, platforms, message) => {
    const [view] = projectProducts({ ...base, platform, products: [product('tool', { platforms, actions: [external] })] }).products;
    expect(view.catalog.compatibilityMessage).toBe(message);
    expect(view.actions.primary?.id).toBe(message ? undefined : 'site');
  });

  it('a product with managed actions waits for the first app list, then is not offered', () => {
    const products = [saxelProduct];
    expect(projectProducts({ ...base, products }).products[0].state).toBe('runtime-connecting');
    expect(projectProducts({ ...base, products, appsReported: true }).products[0].state).toBe('not-offered');
    expect(projectProducts({ ...base, products, appsReported: true, appRuntimes: { saxel: app({ offered: false }) } })
      .products[0].state).toBe('not-offered');
  });

  it('external actions open their catalog destination, the first as primary', () => {
    const second = { ...external, id: 'help', label: 'Help' };
    const [view] = projectProducts({ ...base, products: [product('tool', { actions: [external, second] })] }).products;
    expect(view.actions.primary).toEqual({ id: 'site', label: 'Visit', enabled: true, executionClass: 'external',
      catalogDestination: { productID: 'tool', actionID: 'site' } });
    expect(view.actions.secondary.map((a) => a.id)).toEqual(['help']);
  });

  it('Zevko installed but absent from the catalog joins My Apps only', () => {
    const r = projectProducts({ ...base, products: [product('tool')] });
    expect(r.products.map((p) => p.id)).toEqual(['tool']);
    expect(r.myApps.products.map((p) => p.id)).toEqual(['zevko']);
    expect(r.localInstallCount).toEqual({ state: 'known', count: 1 });
  });

  it.each([
    ['known and empty', zevko({ installation: 'uninstalled', actions: flags('install') }), true, { state: 'known', count: 0 }],
    ['not known', { truth: 'unreachable' }, false, { state: 'unknown' }],
    ['installation unknown', zevko({ installation: 'unknown' }), false, { state: 'unknown' }],
  ])('the inventory when Zevko is %s', (_name, runtime, empty, count) => {
    const r = projectProducts({ zevko: runtime, platform: 'windows', products: [zevkoProduct] });
    expect(r.myApps.empty).toBe(empty);
    expect(r.myApps.emptyMessage).toBe(empty ? 'No Ostrevale applications are installed on This PC.' : '');
    expect(r.localInstallCount).toEqual(count);
  });
});

describe('filters', () => {
  it.each([
    [appsFilters.installed, { facts: { installation: 'installed' } }, true],
    [appsFilters.installed, { facts: { installation: 'not-applicable' } }, false],
    [appsFilters['coming-soon'], { state: 'coming-soon' }, true],
    [myAppsFilters.updates, { state: 'updating' }, true],
    [myAppsFilters.updates, { state: 'update-failed' }, false],
    [myAppsFilters['needs-attention'], { state: 'installed-unknown' }, true],
    [myAppsFilters['needs-attention'], { state: 'installed-current' }, false],
  ])('row %#', (filter, view, want) => {
    expect(filter(view)).toBe(want);
  });
});

describe('status presentation', () => {
  it.each([
    ['a known state', { state: 'purge-protected', actions: {} }, { label: 'ACTION NEEDED', meta: 'DATA KEPT', tone: 'fault' }],
    ['an app connecting', { state: 'runtime-connecting', app: {}, actions: {} }, { label: 'CONNECTING…', meta: 'PLEASE WAIT', tone: 'progress' }],
    ['Zevko connecting', { state: 'runtime-connecting', actions: {} }, { label: 'CONNECTING', meta: 'AUTO RETRY', tone: 'progress' }],
    ['install failed with refresh', { state: 'install-failed', actions: { primary: { id: 'refresh-product-status' } } },
      { label: 'ACTION NEEDED', meta: 'CHECK STATUS', tone: 'fault' }],
    ['install failed with retry', { state: 'install-failed', actions: { primary: { id: 'retry-install' } } },
      { label: 'ACTION NEEDED', meta: 'RETRY', tone: 'fault' }],
  ])('row: %s', (_name, view, want) => {
    expect(rowPresentation(view)).toEqual(want);
  });

  it('an unlisted state shows as needing a status check', () => {
    expect(statusPresentation('sideways')).toEqual({ label: 'CHECK STATUS', meta: 'REFRESH', tone: 'unknown' });
  });

  it.each([['windows', 'This PC'], ['macos', 'This Mac'], ['linux', 'This computer'], ['unknown', 'This computer']])(
    'platform copy of %s', (platform, target) => {
      expect(platformCopy(platform).target).toBe(target);
    });
});
