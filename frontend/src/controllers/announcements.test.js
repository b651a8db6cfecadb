import { describe, expect, it } from 'vitest';
import { announcementFor } from './announcements.js';

const known = (over = {}) => ({ truth: 'known', installation: 'installed', update: 'current', operation: 'idle',
  failureKind: '', reason: '', operationPhase: '', updatePhase: '', uninstallPhase: '', uninstallOutcome: '',
  uninstallReason: '', ...over });

describe('announcements, first condition that holds', () => {
  it.each([
    ['removal before its first phase', { truth: 'unreachable', operation: 'uninstalling', uninstallPhase: '' },
      'uninstalling:', 'Removing Zevko in progress.'],
    ['removal waiting for approval', known({ operation: 'uninstalling', uninstallPhase: 'waiting-authorization' }),
      'uninstalling:Administrator approval', 'Removing Zevko: Administrator approval in progress.'],
    ['a removal outcome with its reason', known({ uninstallOutcome: 'canceled', uninstallReason: 'You canceled.' }),
      'uninstall:canceled:You canceled.', 'You canceled.'],
    ['a removal outcome without one', known({ uninstallOutcome: 'removed' }), 'uninstall:removed:', 'Zevko removal status changed.'],
    ['unreachable', { truth: 'unreachable' }, 'runtime-unreachable', 'Zevko status is unavailable.'],
    ['unknown', { truth: 'unknown' }, 'runtime-unknown', 'Zevko status has not been validated yet.'],
    ['installing', known({ operation: 'installing', operationPhase: 'zevko_startup' }), 'installing:Start Zevko',
      'Installing Zevko: Start Zevko in progress.'],
    ['updating by the update word', known({ update: 'updating', updatePhase: 'update_working' }), 'updating:Install update',
      'Updating Zevko: Install update in progress.'],
    ['a hub too old to install', known({ installation: 'uninstalled', failureKind: 'hub-too-old', reason: 'Update Quorvantide first.' }),
      'install-warning:hub-too-old', 'Update Quorvantide first.'],
    ['a failed install announces nothing itself', known({ operation: 'install-failed', failureKind: 'download-failed' }),
      'blocking-failure:download-failed', ''],
    ['ready to install', known({ installation: 'uninstalled' }), 'ready-to-install', 'Zevko is ready to install.'],
    ['an update on offer', known({ update: 'available' }), 'update-available', 'A Zevko update is available.'],
    ['update status unknown', known({ update: 'unknown' }), 'installed-update-unknown', 'Zevko is installed. Update status is unknown.'],
    ['current', known(), 'installed-current', 'Zevko is installed and current.'],
  ])('%s', (_n, zevko, key, text) => {
    expect(announcementFor(zevko)).toEqual({ key, text });
  });
});
