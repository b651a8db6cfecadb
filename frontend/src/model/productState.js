// Turns the catalog snapshot and the runtime records into the products the
// page lists: one view per catalog product with its state, facts and the
// actions the user may take. A pure function of its inputs.
import { platformCopy } from './platformCopy.js';

export const installLabel = 'Install';

export const zevkoActionLabels = {
  'install-local': installLabel,
  'retry-install': 'Retry installation',
  'repair-zevko': 'Repair Zevko',
  'open-zevko': 'Open Zevko',
  'check-for-updates': 'Check for updates',
  'install-update': 'Install update',
  'uninstall-zevko': 'Uninstall Zevko',
  'cancel-install': 'Cancel installation',
  'retry-connection': 'Retry now',
  'refresh-product-status': 'Refresh product status',
};
const zevkoActionIds = Object.keys(zevkoActionLabels);

// The runtime flag that enables each action.
const zevkoActionFlags = {
  'install-local': 'install', 'retry-install': 'retry', 'repair-zevko': 'repair', 'open-zevko': 'open',
  'check-for-updates': 'checkForUpdates', 'install-update': 'update', 'uninstall-zevko': 'uninstall',
  'cancel-install': 'cancel', 'retry-connection': 'refresh', 'refresh-product-status': 'refresh',
};

// App actions: the managed capability the catalog must declare, the flag,
// and the default label.
const appActions = {
  'install-app': ['install', 'install', () => installLabel],
  'repair-app': ['install', 'repair', (name) => `Repair ${name}`],
  'open-app': ['launch', 'open', (name) => `Open ${name}`],
  'check-updates': ['update', 'checkForUpdates', () => 'Check for updates'],
  'update-app': ['update', 'update', () => 'Install update'],
  'uninstall-app': ['uninstall', 'uninstall', (name) => `Uninstall ${name}`],
  'refresh-app': [null, 'refresh', () => 'Refresh product status'],
};

export const updateFailureKinds = ['catalog-failed', 'authorization-failed', 'download-failed', 'verification-failed',
  'installation-failed', 'readiness-failed', 'update-failed', 'update-reverted'];

const approvedMarks = { zevko: 'Zevko', corvinel: 'Corvinel', saxel: 'Saxel' };

const two = (n) => String(n).padStart(2, '0');

function mark(product, position) {
  if (approvedMarks[product.app]) {
    const name = approvedMarks[product.app];
    return { kind: 'approved', asset: product.app, image: `${product.app}.png`, alt: `${name} application icon` };
  }
  if (product.lifecycle === 'available') return { kind: 'generic' };
  return { kind: 'provisional', number: two(position) };
}

function definition(product, position, platform, updateRequired) {
  const lookup = platform === 'macos' ? 'darwin' : platform;
  const incompatible = platform !== 'unknown' && !(product.platforms ?? []).includes(lookup);
  const def = {
    id: product.app,
    name: product.name,
    availability: product.lifecycle === 'coming-soon' ? 'coming-soon' : 'available',
    mark: mark(product, position),
    catalogActions: incompatible || updateRequired ? [] : (product.actions ?? []).map((a) => ({
      id: a.id, kind: a.kind, capability: a.capability, label: a.label,
    })),
    details: product.details ?? [],
    updateRequired,
    description: product.summary,
    lifecycle: product.lifecycle,
  };
  if (incompatible) {
    def.compatibilityMessage = `${product.name} is not available for ${platformCopy(platform).target}.`;
  }
  // Whether the catalog declares managed actions at all, before the
  // compatibility and version rules empty the list.
  def.declaresManaged = (product.actions ?? []).some((a) => a.kind === 'managed');
  def.managedCapabilities = new Set((product.actions ?? []).filter((a) => a.kind === 'managed').map((a) => a.capability));
  return def;
}

const notApplicable = { installation: 'not-applicable', update: 'not-applicable', installedVersion: 'not-applicable',
  availableVersion: 'not-applicable' };
const unknownFacts = { installation: 'unknown', update: 'unknown', installedVersion: 'unknown', availableVersion: 'unknown' };

function externalActions(def) {
  return def.catalogActions.filter((a) => a.kind === 'external').map((a) => ({
    id: a.id, label: a.label, enabled: true, executionClass: 'external',
    catalogDestination: { productID: def.id, actionID: a.id },
  }));
}

function catalogOnlyView(def, state) {
  const [primary = null, ...secondary] = externalActions(def);
  return { id: def.id, name: def.name, catalog: def, state, facts: notApplicable,
    actions: { primary, secondary, prohibited: [] } };
}

// --- Zevko ---------------------------------------------------------------

function zevkoAction(id, zevko, enabled) {
  return { id, label: zevkoActionLabels[id], executionClass: 'managed',
    enabled: enabled ?? Boolean(zevko.actions?.[zevkoActionFlags[id]]) };
}

function zevkoRule(zevko, connectionPhase) {
  const a = (id, enabled) => zevkoAction(id, zevko, enabled);
  const flags = zevko.actions ?? {};
  if (zevko.operation === 'uninstalling') return { state: 'uninstalling', primary: null, secondary: [], facts: unknownFacts };
  if (zevko.truth !== 'known') {
    const secondary = flags.uninstall ? [a('uninstall-zevko')] : [];
    if (connectionPhase === 'connecting') return { state: 'runtime-connecting', primary: null, secondary, facts: unknownFacts };
    // An uncertain row carries no action flags; asking again is always
    // possible, so these two stay enabled.
    if (connectionPhase === 'delayed') {
      return { state: 'runtime-delayed', primary: a('retry-connection', true), secondary, facts: unknownFacts };
    }
    return { state: zevko.truth === 'unreachable' ? 'runtime-unreachable' : 'runtime-unknown',
      primary: a('refresh-product-status', true), secondary, facts: unknownFacts };
  }
  const facts = { installation: zevko.installation, update: zevko.update, installedVersion: zevko.installedVersion,
    availableVersion: zevko.availableVersion };
  const withUninstall = (rule) => ({ ...rule, facts,
    secondary: flags.uninstall ? [...rule.secondary, a('uninstall-zevko')] : rule.secondary });
  const open = flags.open ? [a('open-zevko')] : [];
  // Refresh alone among the action flags; the uninstall flag does not count,
  // since this rule offers removal itself (a node run by another account).
  const onlyRefresh = flags.refresh &&
    Object.entries(flags).every(([k, v]) => k === 'refresh' || k === 'uninstall' || !v);
  if (onlyRefresh) return withUninstall({ state: 'runtime-unreachable', primary: a('refresh-product-status'), secondary: [] });
  if (zevko.operation === 'installing') return { state: 'installing', primary: null, secondary: [], facts };
  if (zevko.operation === 'install-failed') {
    return withUninstall({ state: 'install-failed',
      primary: flags.retry ? a('retry-install') : a('refresh-product-status'),
      secondary: flags.cancel ? [a('cancel-install')] : [] });
  }
  if (zevko.failureKind === 'recovery-needed' && flags.repair) {
    return withUninstall({ state: 'recovery-needed', primary: a('repair-zevko'), secondary: [a('refresh-product-status')] });
  }
  if (zevko.installation === 'uninstalled') {
    if (zevko.operation === 'updating') return { state: 'runtime-unknown', primary: a('refresh-product-status'), secondary: [], facts };
    return { state: 'available', primary: a('install-local'), secondary: [], facts };
  }
  if (updateFailureKinds.includes(zevko.failureKind)) {
    return withUninstall({ state: 'update-failed',
      primary: flags.update ? a('install-update') : a('refresh-product-status'), secondary: open });
  }
  if (zevko.failureKind === 'recovery-needed') {
    return withUninstall({ state: 'recovery-needed', primary: a('refresh-product-status'), secondary: open });
  }
  if (zevko.operation === 'updating' || zevko.update === 'updating') {
    return withUninstall({ state: 'updating', primary: null, secondary: open });
  }
  if (zevko.update === 'available') {
    return withUninstall({ state: 'update-available', primary: a('install-update'), secondary: [a('open-zevko')] });
  }
  return withUninstall({ state: zevko.update === 'unknown' ? 'installed-unknown' : 'installed-current',
    primary: a('open-zevko'), secondary: [a('check-for-updates')] });
}

function zevkoView(def, zevko, connectionPhase) {
  const rule = zevkoRule(zevko, connectionPhase);
  return { id: def.id, name: def.name, catalog: def, state: rule.state, facts: rule.facts,
    actions: { primary: rule.primary, secondary: rule.secondary, prohibited: [] } };
}

// --- Apps ----------------------------------------------------------------

const noFailure = (kind) => kind === '' || kind === 'operation-busy' || kind === 'action-unavailable';

function appRule(app, checking, lastAction) {
  const f = app.failureKind;
  if (app.busy) {
    const state = ['installing', 'updating', 'uninstalling'].includes(app.operation) ? app.operation : 'installing';
    return { state, primary: null, secondary: [] };
  }
  if (app.truth === 'unreachable') return { state: 'runtime-unreachable', primary: ['refresh-app'], secondary: [] };
  if (checking && app.truth === 'unknown' && f === '' && app.message === '') {
    return { state: 'runtime-connecting', primary: null, secondary: [] };
  }
  if (app.truth !== 'known' || app.installation === 'unknown') {
    return { state: 'runtime-unknown', primary: ['refresh-app'], secondary: [] };
  }
  if (app.installation === 'uninstalled') {
    if (f === 'uninstall-incomplete') return { state: 'uninstall-incomplete', primary: ['refresh-app'], secondary: [] };
    if (noFailure(f)) return { state: 'available', primary: ['install-app'], secondary: [] };
    return { state: 'install-failed', secondary: [],
      primary: app.retrySafe && app.actions.install ? ['install-app', 'Try again'] : ['refresh-app'] };
  }
  if (f === 'contract-mismatch') return { state: 'action-failed', primary: ['refresh-app'], secondary: [] };
  if (app.actions.repair) return { state: 'recovery-needed', primary: ['repair-app'], secondary: ['refresh-app'] };
  if (f === 'uninstall-incomplete') {
    return { state: 'uninstall-incomplete', secondary: [],
      primary: app.retrySafe ? ['uninstall-app', 'Try again'] : ['refresh-app'] };
  }
  if (f === 'purge-protected') return { state: 'purge-protected', primary: ['uninstall-app'], secondary: ['open-app', 'check-updates'] };
  if (f === 'uninstall-failed') {
    return { state: 'action-failed', primary: ['uninstall-app', 'Try again'], secondary: ['open-app', 'check-updates'] };
  }
  if (f === 'app-busy') {
    if (lastAction === 'uninstall-app') {
      return { state: 'app-busy', primary: ['uninstall-app', 'Try again'], secondary: ['check-updates'] };
    }
    return { state: 'app-busy', primary: ['update-app', 'Try again'], secondary: ['check-updates', 'uninstall-app'] };
  }
  if (f === 'release-changed') {
    return { state: 'release-changed', primary: ['check-updates'], secondary: ['open-app', 'uninstall-app'] };
  }
  if (['update-failed', 'update-reverted', 'catalog-failed', 'authorization-failed', 'hub-too-old', 'download-failed',
    'installation-failed', 'readiness-failed'].includes(f)) {
    return { state: 'update-failed', primary: app.actions.update ? ['update-app', 'Try again'] : ['check-updates'],
      secondary: ['open-app', 'uninstall-app'] };
  }
  const failed = !noFailure(f);
  if (app.update === 'available') {
    return { state: failed ? 'action-failed' : 'update-available', primary: ['update-app'], secondary: ['open-app', 'uninstall-app'] };
  }
  const state = failed ? 'action-failed' : app.update === 'unknown' ? 'installed-unknown' : 'installed-current';
  return { state, primary: ['open-app'], secondary: ['check-updates', 'uninstall-app'] };
}

function appView(def, app, checking, lastAction) {
  const name = app.displayName || def.name;
  const build = (spec) => {
    if (!spec) return null;
    const [id, label] = spec;
    const [capability, flag, defaultLabel] = appActions[id];
    if (capability && !def.managedCapabilities.has(capability)) return null;
    return { id, label: label ?? defaultLabel(name), enabled: Boolean(app.actions[flag]), executionClass: 'managed',
      appId: app.productId };
  };
  const rule = appRule(app, checking, lastAction);
  const facts = {
    installation: app.truth === 'unknown' ? 'unknown' : app.installation,
    update: app.installation === 'installed' ? app.update : 'not-applicable',
    installedVersion: app.installedVersion,
    availableVersion: app.availableVersion,
  };
  return { id: def.id, name, catalog: def, state: rule.state, facts, app,
    actions: { primary: build(rule.primary), secondary: rule.secondary.map((id) => build([id])).filter(Boolean),
      prohibited: zevkoActionIds } };
}

// --- Projection ----------------------------------------------------------

export function projectProducts({
  zevko = { truth: 'unknown' }, connectionPhase = 'none', platform = 'unknown', products = [],
  updateRequiredApps = [], appRuntimes = {}, lastAppActions = {}, appsReported = false, checkingApps = new Set(),
} = {}) {
  const listed = products.filter((p) => p.lifecycle !== 'retired');
  const needsNewer = new Set(updateRequiredApps ?? []);
  const views = listed.map((product, index) => {
    const def = definition(product, index + 1, platform, needsNewer.has(product.app));
    const runtime = appRuntimes[def.id];
    let view;
    if (def.id === 'zevko') view = zevkoView(def, zevko, connectionPhase);
    else if (def.availability === 'coming-soon') view = catalogOnlyView(def, 'coming-soon');
    else if (runtime && runtime.offered) view = appView(def, runtime, checkingApps.has(def.id), lastAppActions[def.id]);
    else if (runtime) view = catalogOnlyView(def, 'not-offered');
    else if (def.declaresManaged) {
      view = appsReported ? catalogOnlyView(def, 'not-offered') : { ...catalogOnlyView(def, 'runtime-connecting'), facts: unknownFacts };
    } else view = catalogOnlyView(def, 'available');
    if (def.updateRequired) view.actions = { ...view.actions, primary: null, secondary: [] };
    return view;
  });

  const entries = [...views];
  if (!views.some((v) => v.id === 'zevko') && zevko.truth === 'known' && zevko.installation === 'installed') {
    const builtIn = { app: 'zevko', lifecycle: 'available', name: 'Zevko', summary: '', platforms: [], actions: [], details: [] };
    entries.push({ ...zevkoView(definition(builtIn, 0, 'unknown', false), zevko, connectionPhase), builtIn: true });
  }
  const myAppsProducts = entries.filter((v) => v.facts.installation === 'installed');
  const known = zevko.truth === 'known' && zevko.installation !== 'unknown';
  const target = platformCopy(platform).target;
  return {
    products: views,
    myApps: {
      products: myAppsProducts,
      empty: known && myAppsProducts.length === 0,
      emptyMessage: known && myAppsProducts.length === 0 ? `No Ostrevale applications are installed on ${target}.` : '',
    },
    localInstallCount: known ? { state: 'known', count: myAppsProducts.length } : { state: 'unknown' },
  };
}

// --- Filters -------------------------------------------------------------

const needsAttention = new Set(['app-busy', 'release-changed', 'action-failed', 'uninstall-incomplete', 'purge-protected',
  'install-failed', 'installed-unknown', 'update-failed', 'recovery-needed']);

export const appsFilters = {
  all: () => true,
  installed: (v) => v.facts.installation === 'installed',
  'coming-soon': (v) => v.state === 'coming-soon',
};

export const myAppsFilters = {
  'all-installed': () => true,
  updates: (v) => v.state === 'update-available' || v.state === 'updating',
  'needs-attention': (v) => needsAttention.has(v.state),
};
