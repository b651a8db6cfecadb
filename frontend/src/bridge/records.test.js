import { describe, expect, it } from 'vitest';
import { appRuntime, completeCatalogSnapshot, hubRuntime } from './records.js';

const flags = { install: false, repair: false, open: false, update: false, checkForUpdates: false,
  uninstall: false, retry: false, cancel: false, refresh: false };

function knownRow(over = {}) {
  return { truth: 'known', installation: 'installed', update: 'current', operation: 'idle',
    installedVersion: '1.2.0', availableVersion: '', actions: { ...flags, open: true }, operationPhase: '',
    updatePhase: '', uninstallPhase: '', uninstallOutcome: '', uninstallReason: '', uninstallRetrySafe: false,
    operationStatus: '', failedPhase: '', failureKind: '', retrySafe: false, softwareChanged: false,
    reason: '', editorOpened: false, ...over };
}
const app = (over = {}) => ({ productId: 'saxel', displayName: 'Saxel', offered: true, truth: 'known',
  installation: 'installed', update: 'current', operation: 'idle', installedVersion: '2.0.0',
  availableVersion: '2.0.0', latestCheck: 'known', busy: false, failureKind: '', retrySafe: false,
  actions: { ...flags, open: true }, extras: {}, message: '', ...over });

// The words the program may send, written out here rather than read from
// the adapter: a word dropped from the adapter's sets fails its case below.
const phases = ['', 'release_download', 'package_verification', 'application_installation', 'zevko_startup', 'readiness'];
const installations = ['unknown', 'uninstalled', 'installed'];
const updates = ['unknown', 'current', 'available', 'updating'];
const operations = ['idle', 'installing', 'install-failed', 'updating', 'uninstalling'];
const zevkoFailureKinds = ['', 'catalog-failed', 'authorization-failed', 'download-failed', 'verification-failed',
  'installation-failed', 'startup-failed', 'readiness-failed', 'update-failed', 'update-reverted', 'recovery-needed',
  'hub-too-old', 'unknown'];
const zevkoSets = {
  installation: installations,
  update: updates,
  operation: operations,
  operationPhase: phases,
  failedPhase: phases,
  updatePhase: ['', 'update_checking', 'update_downloading', 'update_verifying', 'update_installing',
    'update_restarting', 'update_readiness', 'update_working'],
  operationStatus: ['', 'running', 'completed', 'failed'],
  uninstallPhase: ['', 'waiting-authorization', 'removing', 'confirming'],
  uninstallOutcome: ['', 'removed', 'canceled', 'incomplete'],
  failureKind: zevkoFailureKinds,
};
const appSets = {
  truth: ['unknown', 'known', 'unreachable'],
  installation: installations,
  update: updates,
  operation: operations,
  latestCheck: ['unknown', 'checking', 'known'],
  failureKind: [...zevkoFailureKinds, 'app-busy', 'operation-busy', 'version-mismatch', 'contract-mismatch',
    'release-changed', 'unavailable', 'action-unavailable', 'uninstall-failed', 'uninstall-incomplete',
    'purge-protected'],
};
const cases = (sets) => Object.entries(sets).flatMap(([field, values]) => values.map((value) => [field, value]));

// Each field of the known Zevko row with a value of its set and one from
// outside it (often a value of a neighbouring set, the likeliest mix-up).
const zevkoFields = [
  ['installation', 'uninstalled', 'removed'],
  ['update', 'available', 'update-available'],
  ['operation', 'install-failed', 'failed'],
  ['operationPhase', 'readiness', 'update_checking'],
  ['updatePhase', 'update_working', 'readiness'],
  ['operationStatus', 'completed', 'done'],
  ['failedPhase', 'zevko_startup', 'update_readiness'],
  ['failureKind', 'hub-too-old', 'app-busy'],
  ['uninstallPhase', 'confirming', 'removing-files'],
  ['uninstallOutcome', 'incomplete', 'failed'],
];

describe('hub record to runtime record', () => {
  it.each(zevkoFields)('%s: a value of its set is kept, another makes the row unknown', (field, good, bad) => {
    const kept = hubRuntime({ platform: 'windows', zevko: knownRow({ [field]: good }), actionError: 'x' });
    expect(kept.zevko[field]).toBe(good);
    expect(kept.actionError).toBe('x');
    const failed = hubRuntime({ platform: 'windows', zevko: knownRow({ [field]: bad }), actionError: 'x' });
    expect(failed).toEqual({ platform: 'windows', zevko: { truth: 'unknown' } });
  });

  it.each(cases(zevkoSets))('%s accepts "%s"', (field, value) => {
    const r = hubRuntime({ platform: 'windows', zevko: knownRow({ [field]: value }) });
    expect(r.zevko.truth).toBe('known');
    expect(r.zevko[field]).toBe(value);
  });

  it.each([['windows'], ['macos']])('the platform "%s" is accepted', (platform) => {
    expect(hubRuntime({ platform, zevko: knownRow() })).toMatchObject({ platform, zevko: { truth: 'known' } });
  });

  it.each([
    ['linux', 'linux'], ['missing', undefined], ['upper case', 'Windows'],
  ])('a platform outside the set (%s) gives an unknown row and drops the apps', (_name, platform) => {
    expect(hubRuntime({ platform, zevko: knownRow(), apps: { saxel: app() }, actionError: 'x' }))
      .toEqual({ platform: 'unknown', zevko: { truth: 'unknown' } });
  });

  it('turns empty versions into null and completes missing removal fields', () => {
    const z = knownRow();
    delete z.uninstallPhase;
    delete z.uninstallRetrySafe;
    delete z.actions.uninstall;
    const r = hubRuntime({ platform: 'macos', zevko: z });
    expect(r.zevko.availableVersion).toBeNull();
    expect(r.zevko.installedVersion).toBe('1.2.0');
    expect(r.zevko.uninstallPhase).toBe('');
    expect(r.zevko.uninstallRetrySafe).toBe(false);
    expect(r.zevko.actions.uninstall).toBe(false);
    expect('apps' in r).toBe(false);
    expect('actionError' in r).toBe(false);
  });

  it.each([
    ['unreachable and idle', { truth: 'unreachable', operation: 'idle' }, { truth: 'unreachable' }],
    ['a truth of no set', { truth: 'maybe', operation: 'installing' }, { truth: 'unknown' }],
    ['unreachable while removing keeps the removal', {
      truth: 'unreachable', operation: 'uninstalling', uninstallPhase: 'removing',
      actions: { ...flags, uninstall: true, open: true }, uninstallRetrySafe: true,
    }, { truth: 'unreachable', operation: 'uninstalling', actions: { uninstall: true }, uninstallPhase: 'removing',
      uninstallOutcome: '', uninstallReason: '', uninstallRetrySafe: true }],
    // A stopped Zevko cannot be asked, but it can be removed.
    ['unreachable and idle keeps the removal offered', {
      truth: 'unreachable', operation: 'idle', actions: { ...flags, uninstall: true, refresh: true },
    }, { truth: 'unreachable', operation: 'idle', actions: { uninstall: true }, uninstallPhase: '',
      uninstallOutcome: '', uninstallReason: '', uninstallRetrySafe: false }],
    ['unknown after a removal keeps its result', {
      truth: 'unknown', operation: 'idle', actions: { ...flags, uninstall: true }, uninstallOutcome: 'incomplete',
      uninstallReason: 'Zevko was not fully removed. Try again.', uninstallRetrySafe: true,
    }, { truth: 'unknown', operation: 'idle', actions: { uninstall: true }, uninstallPhase: '',
      uninstallOutcome: 'incomplete', uninstallReason: 'Zevko was not fully removed. Try again.',
      uninstallRetrySafe: true }],
    ['a removal word outside its set counts as none', {
      truth: 'unreachable', operation: 'idle', uninstallOutcome: 'failed', uninstallPhase: 'removing-files',
    }, { truth: 'unreachable' }],
  ])('an uncertain row: %s', (_name, zevko, want) => {
    expect(hubRuntime({ platform: 'windows', zevko, actionError: 'kept' }))
      .toEqual({ platform: 'windows', zevko: want, actionError: 'kept' });
  });

  it('keeps only app entries filed under their own id', () => {
    const r = hubRuntime({ platform: 'windows', zevko: knownRow(), apps: {
      saxel: app(), corvinel: app({ productId: 'saxel' }), empty: null,
    } });
    expect(Object.keys(r.apps)).toEqual(['saxel']);
    expect('apps' in hubRuntime({ platform: 'windows', zevko: knownRow(), apps: {} })).toBe(false);
  });
});

describe('app record to runtime record', () => {
  it.each([
    ['truth', 'reachable'], ['installation', 'partly'], ['update', 'newer'], ['operation', 'install-queued'],
    ['failureKind', 'disk-full'],
  ])('an unknown %s makes a placeholder that can only refresh', (field, bad) => {
    const r = appRuntime(app({ [field]: bad, message: 'kept?' }));
    expect(r).toEqual({ productId: 'saxel', displayName: 'Saxel', offered: true, truth: 'unknown',
      installation: 'unknown', update: 'unknown', operation: 'idle', installedVersion: null, availableVersion: null,
      latestCheck: 'unknown', busy: false, failureKind: '', retrySafe: false, actions: { ...flags, refresh: true },
      protectedStorage: false, message: '' });
  });

  // A placeholder would drop the message: a kept message shows a kept row.
  it.each(cases(appSets))('%s accepts "%s"', (field, value) => {
    const r = appRuntime(app({ [field]: value, message: 'kept' }));
    expect(r[field]).toBe(value);
    expect(r.message).toBe('kept');
  });

  it.each([
    ['an unknown latest check alone becomes unknown', { latestCheck: 'later' }, 'latestCheck', 'unknown'],
    ['offered must be exactly true', { offered: 'true' }, 'offered', false],
    ['an empty storage location protects nothing', { extras: { storage_location: '' } }, 'protectedStorage', false],
    ['a storage location protects the data', { extras: { storage_location: 'D:\\Backups' } }, 'protectedStorage', true],
    ['missing actions are all false', { actions: undefined }, 'actions', flags],
    ['an empty version is null', { installedVersion: '' }, 'installedVersion', null],
  ])('%s', (_name, over, field, want) => {
    expect(appRuntime(app(over))[field]).toEqual(want);
  });
});

describe('catalog snapshot completion', () => {
  it('completes a missing catalog and every product, action and detail block', () => {
    const bare = completeCatalogSnapshot({ state: 'loading' });
    expect(bare.catalog).toEqual({ catalog_version: '', revision: 0, products: [] });
    expect(bare.updateRequiredApps).toEqual([]);
    const full = completeCatalogSnapshot({ state: 'ready', updateRequiredApps: null,
      catalog: { revision: 3, products: [{ app: 'saxel', actions: [{ id: 'a' }], details: [{ type: 'list' }] }] } });
    expect(full.updateRequiredApps).toEqual([]);
    const [p] = full.catalog.products;
    expect(p.platforms).toEqual([]);
    expect(p.actions[0]).toEqual({ id: 'a', kind: '', capability: '', label: '' });
    expect(p.details[0].items).toEqual([]);
  });
});
