import { describe, expect, it } from 'vitest';
import { mount } from '@vue/test-utils';
import ZevkoProgress from './ZevkoProgress.vue';
import { platformCopy } from '../model/platformCopy.js';

const copy = platformCopy('windows');
const show = (mode, zevko) => mount(ZevkoProgress, { props: { mode, zevko, crumb: 'APPS', copy } });
const states = (w) => w.findAll('.step').map((s) => s.attributes('data-state'));

describe('Zevko progress', () => {
  it.each([
    ['install at its third step', 'install', { operationPhase: 'application_installation' }, '03 / 05 INSTALL APPLICATION',
      ['DONE', 'DONE', 'IN PROGRESS', 'WAITING', 'WAITING']],
    ['install with a phase of no step starts at the first', 'install', { operationPhase: 'update_checking' },
      '01 / 05 DOWNLOAD RELEASE', ['IN PROGRESS', 'WAITING', 'WAITING', 'WAITING', 'WAITING']],
    ['update working shows the install step', 'update', { updatePhase: 'update_working' }, '04 / 06 INSTALL UPDATE',
      ['DONE', 'DONE', 'DONE', 'IN PROGRESS', 'WAITING', 'WAITING']],
    ['removal before its first phase', 'removal', { uninstallPhase: '' }, '-- / 03 Starting removal',
      ['WAITING', 'WAITING', 'WAITING']],
    ['removal confirming', 'removal', { uninstallPhase: 'confirming' }, '03 / 03 CHECK REMOVAL', ['DONE', 'DONE', 'IN PROGRESS']],
  ])('%s', (_n, mode, zevko, readout, want) => {
    const w = show(mode, zevko);
    expect(w.find('.readout').text()).toBe(readout);
    expect(states(w)).toEqual(want);
  });

  it('asks for the administrator only while the removal waits for approval', () => {
    expect(show('removal', { uninstallPhase: 'waiting-authorization' }).text()).toContain(copy.removalAuthorization);
    expect(show('removal', { uninstallPhase: 'removing' }).text()).not.toContain(copy.removalAuthorization);
  });
});
