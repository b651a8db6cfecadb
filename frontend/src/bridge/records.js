// The records the services send and the page's own runtime records made from
// them. Every received record is first completed with defaults for missing
// keys; a word outside the sets below fails closed to "unknown", so the page
// never guesses a product's state from a value it does not know.

export const valueSets = {
  platform: ['windows', 'macos'],
  installation: ['unknown', 'uninstalled', 'installed'],
  update: ['unknown', 'current', 'available', 'updating'],
  operation: ['idle', 'installing', 'install-failed', 'updating', 'uninstalling'],
  operationPhase: ['', 'release_download', 'package_verification', 'application_installation', 'zevko_startup', 'readiness'],
  updatePhase: ['', 'update_checking', 'update_downloading', 'update_verifying', 'update_installing',
    'update_restarting', 'update_readiness', 'update_working'],
  operationStatus: ['', 'running', 'completed', 'failed'],
  uninstallPhase: ['', 'waiting-authorization', 'removing', 'confirming'],
  uninstallOutcome: ['', 'removed', 'canceled', 'incomplete'],
  zevkoFailureKind: ['', 'catalog-failed', 'authorization-failed', 'download-failed', 'verification-failed',
    'installation-failed', 'startup-failed', 'readiness-failed', 'update-failed', 'update-reverted',
    'recovery-needed', 'hub-too-old', 'unknown'],
  appTruth: ['unknown', 'known', 'unreachable'],
  latestCheck: ['unknown', 'checking', 'known'],
};
valueSets.failedPhase = valueSets.operationPhase;
valueSets.appFailureKind = [...valueSets.zevkoFailureKind, 'app-busy', 'operation-busy', 'version-mismatch',
  'contract-mismatch', 'release-changed', 'unavailable', 'action-unavailable', 'uninstall-failed',
  'uninstall-incomplete', 'purge-protected'];

const accepts = (set, value) => valueSets[set].includes(value);

// Completion: a template gives each key's default; a nested template
// completes a nested record, `map(t)` a map of records, `list` a list.
const map = (template) => ({ map: template });
const list = { list: true };

function complete(value, template) {
  const source = value !== null && typeof value === 'object' && !Array.isArray(value) ? value : {};
  const out = {};
  for (const [key, fallback] of Object.entries(template)) {
    const got = source[key];
    if (fallback === list) {
      out[key] = Array.isArray(got) ? got : [];
    } else if (fallback && typeof fallback === 'object' && 'map' in fallback) {
      out[key] = {};
      if (got && typeof got === 'object' && !Array.isArray(got)) {
        for (const [k, v] of Object.entries(got)) out[key][k] = fallback.map ? complete(v, fallback.map) : v;
      }
    } else if (fallback && typeof fallback === 'object') {
      out[key] = complete(got, fallback);
    } else {
      out[key] = typeof got === typeof fallback ? got : fallback;
    }
  }
  return out;
}

const actionFlags = ['install', 'repair', 'open', 'update', 'checkForUpdates', 'uninstall', 'retry', 'cancel', 'refresh'];
const actionsTemplate = Object.fromEntries(actionFlags.map((flag) => [flag, false]));

const zevkoTemplate = {
  truth: '', installation: '', update: '', operation: '', installedVersion: '', availableVersion: '',
  actions: actionsTemplate, operationPhase: '', updatePhase: '', uninstallPhase: '', uninstallOutcome: '',
  uninstallReason: '', uninstallRetrySafe: false, operationStatus: '', failedPhase: '', failureKind: '',
  retrySafe: false, softwareChanged: false, reason: '', editorOpened: false,
};

const appTemplate = {
  productId: '', displayName: '', offered: false, truth: '', installation: '', update: '', operation: '',
  installedVersion: '', availableVersion: '', latestCheck: '', busy: false, failureKind: '', retrySafe: false,
  actions: actionsTemplate, extras: map(null), message: '',
};

const hubTemplate = { platform: '', zevko: zevkoTemplate, apps: map(null), actionError: '' };

const detailTemplate = { type: '', text: '', items: list, label: '', value: '', asset: '', alt: '', action_id: '' };
const catalogActionTemplate = { id: '', kind: '', capability: '', label: '' };
const productTemplate = { app: '', lifecycle: '', name: '', summary: '', platforms: list, assets: list, details: list, actions: list };

const catalogSnapshotTemplate = {
  state: '', catalog: { catalog_version: '', revision: 0, products: list }, updateRequiredApps: list,
  highestAccepted: 0, checking: false, retry: false, reason: '', preview: false, refreshBlocked: false,
  refreshBlockReason: '',
};

export const selfUpdateTemplate = {
  state: '', installedVersion: '', availableVersion: '', releaseNotesURL: '', reason: '', visible: false,
  canRetry: false, downloadedBytes: 0, totalBytes: 0, canCancel: false, failureClass: '', checkedAt: '',
};

export function completeCatalogSnapshot(value) {
  const snapshot = complete(value, catalogSnapshotTemplate);
  snapshot.catalog.products = snapshot.catalog.products.map((product) => {
    const p = complete(product, productTemplate);
    p.actions = p.actions.map((a) => complete(a, catalogActionTemplate));
    p.details = p.details.map((d) => complete(d, detailTemplate));
    return p;
  });
  return snapshot;
}

export const completeSelfUpdate = (value) => complete(value, selfUpdateTemplate);
export const completeDestinationResult = (value) => complete(value, { opened: false, retry: false, reason: '' });

const emptyToNull = (text) => (text === '' ? null : text);

function zevkoKnown(z) {
  return {
    truth: 'known',
    installation: z.installation, update: z.update, operation: z.operation,
    installedVersion: emptyToNull(z.installedVersion), availableVersion: emptyToNull(z.availableVersion),
    actions: { ...z.actions }, operationPhase: z.operationPhase, updatePhase: z.updatePhase,
    uninstallPhase: z.uninstallPhase, uninstallOutcome: z.uninstallOutcome, uninstallReason: z.uninstallReason,
    uninstallRetrySafe: z.uninstallRetrySafe, operationStatus: z.operationStatus, failedPhase: z.failedPhase,
    failureKind: z.failureKind, retrySafe: z.retrySafe, softwareChanged: z.softwareChanged, reason: z.reason,
    editorOpened: z.editorOpened,
  };
}

// A row that cannot be confirmed keeps only what a removal in view needs: a
// removal running or offered (a Zevko that cannot be asked can still be
// removed), or the result of the last one. A removal word outside its set
// counts as none.
function zevkoUncertain(truth, z) {
  const operation = z.operation === 'uninstalling' ? 'uninstalling' : 'idle';
  const removal = {
    uninstallPhase: accepts('uninstallPhase', z.uninstallPhase) ? z.uninstallPhase : '',
    uninstallOutcome: accepts('uninstallOutcome', z.uninstallOutcome) ? z.uninstallOutcome : '',
    uninstallReason: z.uninstallReason,
    uninstallRetrySafe: z.uninstallRetrySafe,
  };
  const inView = operation === 'uninstalling' || z.actions.uninstall || removal.uninstallPhase !== '' ||
    removal.uninstallOutcome !== '' || removal.uninstallReason !== '' || removal.uninstallRetrySafe;
  if (!inView) return { truth };
  return { truth, operation, actions: { uninstall: z.actions.uninstall }, ...removal };
}

const knownRowChecks = [
  ['installation', 'installation'], ['update', 'update'], ['operation', 'operation'],
  ['operationPhase', 'operationPhase'], ['updatePhase', 'updatePhase'], ['operationStatus', 'operationStatus'],
  ['failedPhase', 'failedPhase'], ['failureKind', 'zevkoFailureKind'], ['uninstallPhase', 'uninstallPhase'],
  ['uninstallOutcome', 'uninstallOutcome'],
];

export function appRuntime(value) {
  const a = complete(value, appTemplate);
  const valid = accepts('appTruth', a.truth) && accepts('installation', a.installation) &&
    accepts('update', a.update) && accepts('operation', a.operation) && accepts('appFailureKind', a.failureKind);
  if (!valid) {
    return {
      productId: a.productId, displayName: a.displayName, offered: a.offered === true,
      truth: 'unknown', installation: 'unknown', update: 'unknown', operation: 'idle',
      installedVersion: null, availableVersion: null, latestCheck: 'unknown', busy: false, failureKind: '',
      retrySafe: false, actions: { ...actionsTemplate, refresh: true }, protectedStorage: false, message: '',
    };
  }
  return {
    productId: a.productId, displayName: a.displayName, offered: a.offered === true,
    truth: a.truth, installation: a.installation, update: a.update, operation: a.operation,
    installedVersion: emptyToNull(a.installedVersion), availableVersion: emptyToNull(a.availableVersion),
    latestCheck: accepts('latestCheck', a.latestCheck) ? a.latestCheck : 'unknown',
    busy: a.busy, failureKind: a.failureKind, retrySafe: a.retrySafe, actions: { ...a.actions },
    protectedStorage: typeof a.extras.storage_location === 'string' && a.extras.storage_location !== '',
    message: a.message,
  };
}

export function hubRuntime(value) {
  const hub = complete(value, hubTemplate);
  if (!accepts('platform', hub.platform)) return { platform: 'unknown', zevko: { truth: 'unknown' } };
  const z = hub.zevko;
  const out = { platform: hub.platform };
  let keepError = true;
  if (z.truth === 'known') {
    if (knownRowChecks.every(([field, set]) => accepts(set, z[field]))) {
      out.zevko = zevkoKnown(z);
    } else {
      out.zevko = { truth: 'unknown' };
      keepError = false;
    }
  } else {
    out.zevko = zevkoUncertain(z.truth === 'unreachable' ? 'unreachable' : 'unknown', z);
  }
  const apps = {};
  for (const [id, row] of Object.entries(hub.apps)) {
    if (row && typeof row === 'object' && row.productId === id) apps[id] = appRuntime(row);
  }
  if (Object.keys(apps).length > 0) out.apps = apps;
  if (keepError && hub.actionError !== '') out.actionError = hub.actionError;
  return out;
}

// The keys the page reads of each record, for the tests that hold them
// against what the program writes.
export const templates = {
  hub: hubTemplate, zevko: zevkoTemplate, app: appTemplate, actions: actionsTemplate,
  catalogSnapshot: catalogSnapshotTemplate, product: productTemplate, detail: detailTemplate,
  catalogAction: catalogActionTemplate,
};
