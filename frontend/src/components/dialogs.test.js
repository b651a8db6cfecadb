import { afterEach, describe, expect, it, vi } from 'vitest';
import { mount } from '@vue/test-utils';
import { nextTick, ref } from 'vue';
import AppRemovalDialog from './AppRemovalDialog.vue';
import UpdateDialog from './UpdateDialog.vue';
import DetailWorkspace from './DetailWorkspace.vue';
import { projectProducts } from '../model/productState.js';
import { platformCopy } from '../model/platformCopy.js';

const mounted = [];
function attach(component, options) {
  const wrapper = mount(component, { attachTo: document.body, ...options });
  mounted.push(wrapper);
  return wrapper;
}
afterEach(() => {
  for (const w of mounted.splice(0)) w.unmount();
  document.body.innerHTML = '';
});

const removalProps = { name: 'Saxel', target: 'this PC', authorization: 'Windows will ask.' };
const key = (wrapper, k, shiftKey = false) => wrapper.find('[role="dialog"]').trigger('keydown', { key: k, shiftKey });

describe('app removal dialog', () => {
  it('starts on Cancel, keeps Tab and Shift+Tab inside and cancels on Escape', async () => {
    const w = attach(AppRemovalDialog, { props: removalProps });
    await nextTick();
    await nextTick();
    const cancel = w.find('[data-dialog-cancel]').element;
    const confirm = w.find('[data-dialog-confirm]').element;
    expect(document.activeElement).toBe(cancel);
    confirm.focus();
    await key(w, 'Tab');
    expect(document.activeElement).toBe(w.find('[data-purge]').element);
    await key(w, 'Tab', true);
    expect(document.activeElement).toBe(confirm);
    await key(w, 'Escape');
    expect(w.emitted('cancel')).toHaveLength(1);
  });

  it('ignores Escape while its call is pending, with focus on the dialog', async () => {
    const w = attach(AppRemovalDialog, { props: { ...removalProps, pending: true } });
    await nextTick();
    await nextTick();
    expect(document.activeElement).toBe(w.find('[role="dialog"]').element);
    await key(w, 'Escape');
    expect(w.emitted('cancel')).toBeUndefined();
  });

  it.each([
    ['unchecked keeps the data', false, 'Leave this off to keep Saxel data on this PC for a later installation.', false],
    ['checked removes it', true, 'Saxel data stored on this PC is removed and cannot be recovered.', false],
    ['protected storage adds the backup sentence', false, 'Leave this off to keep Saxel data on this PC for a later ' +
      'installation. Backups in the backup location chosen for Saxel are never removed, even when you remove Saxel data.', true],
  ])('hint: %s', async (_name, checked, text, protectedStorage) => {
    const w = attach(AppRemovalDialog, { props: { ...removalProps, protectedStorage } });
    if (checked) await w.find('[data-purge]').setValue(true);
    expect(w.find('.hint').text()).toBe(text);
    await w.find('[data-dialog-confirm]').trigger('click');
    expect(w.emitted('confirm')[0]).toEqual([checked]);
  });
});

describe('update dialog', () => {
  const update = (state, over = {}) => ({
    snapshot: ref({ state, availableVersion: '2.0.0', releaseNotesURL: 'https://ostrevale.com/notes', reason: 'r',
      canRetry: false, visible: true, ...over }),
    pending: ref(false), later: vi.fn(), installNow: vi.fn(), retry: vi.fn(),
  });

  it.each([
    ['available', {}, 'Install Now'],
    ['failed', { canRetry: true }, 'Retry'],
    ['unavailable', {}, 'Close'],
  ])('%s starts on its main button', async (state, over, label) => {
    const before = document.createElement('button');
    document.body.appendChild(before);
    before.focus();
    const w = attach(UpdateDialog, { props: { update: update(state, over) } });
    await nextTick();
    await nextTick();
    expect(document.activeElement.textContent.trim()).toBe(label);
    w.unmount();
    mounted.pop();
    expect(document.activeElement).toBe(before);
  });

  it('Escape means Later, unless a call is pending', async () => {
    const u = update('available');
    const w = attach(UpdateDialog, { props: { update: u } });
    u.pending.value = true;
    await nextTick();
    await key(w, 'Escape');
    expect(u.later).not.toHaveBeenCalled();
    u.pending.value = false;
    await nextTick();
    await key(w, 'Escape');
    expect(u.later).toHaveBeenCalledTimes(1);
  });

  it('keeps the focus inside while Retry\'s call runs, and starts it again when the dialog stays', async () => {
    const u = update('failed', { canRetry: true });
    const w = attach(UpdateDialog, { props: { update: u } });
    await nextTick();
    await nextTick();
    const retry = w.find('[data-initial]').element;
    expect(document.activeElement).toBe(retry);
    u.pending.value = true;
    await nextTick();
    expect(retry.disabled).toBe(true);
    expect(document.activeElement).toBe(w.find('[role="dialog"]').element);
    // The call answers with another failure: the same dialog, a new reason.
    u.snapshot.value = { ...u.snapshot.value, reason: 'another' };
    u.pending.value = false;
    await nextTick();
    await nextTick();
    expect(document.activeElement).toBe(w.find('[data-initial]').element);
    expect(document.activeElement.textContent.trim()).toBe('Retry');
  });

  it('opens the release notes outside the window, without a referrer', () => {
    const link = attach(UpdateDialog, { props: { update: update('available') } }).find('a');
    expect(link.attributes()).toMatchObject({ href: 'https://ostrevale.com/notes', target: '_blank', rel: 'noopener noreferrer' });
  });
});

// The workspace with a fake hub controller holding one installed app.
function workspaceHub(runAction) {
  const flags = { install: false, repair: false, open: true, update: false, checkForUpdates: true, uninstall: true,
    retry: false, cancel: false, refresh: true };
  const app = { productId: 'saxel', displayName: 'Saxel', offered: true, truth: 'known', installation: 'installed',
    update: 'current', operation: 'idle', installedVersion: '1.0.0', availableVersion: '1.0.0', latestCheck: 'known',
    busy: false, failureKind: '', retrySafe: false, actions: flags, protectedStorage: true, message: '' };
  const products = [{ app: 'saxel', lifecycle: 'available', name: 'Saxel', summary: '', platforms: ['windows'], details: [],
    actions: ['install', 'launch', 'update', 'uninstall'].map((c) => ({ id: c, kind: 'managed', capability: c, label: c })) }];
  const snapshot = ref(projectProducts({ zevko: { truth: 'unknown' }, platform: 'windows', products,
    appRuntimes: { saxel: app }, appsReported: true }));
  return {
    snapshot, zevkoRuntime: ref({ truth: 'unknown' }), destination: ref('apps'), selectedActionError: ref(''),
    actionPending: ref(false), checkingApps: ref(new Set()), appRuntimes: ref({ saxel: app }),
    selectedProduct: ref(snapshot.value.products[0]), runAction,
  };
}

describe('app removal from the workspace', () => {
  it('the purge checkbox starts unchecked every time, also after a confirm with it checked', async () => {
    const runAction = vi.fn(async () => {});
    const w = attach(DetailWorkspace, { props: { hub: workspaceHub(runAction), copy: platformCopy('windows') } });
    const open = async () => {
      await w.find('[data-action="uninstall-app"]').trigger('click');
      await nextTick();
      return w.find('[data-purge]');
    };
    let purge = await open();
    expect(purge.element.checked).toBe(false);
    await purge.setValue(true);
    await w.find('[data-dialog-confirm]').trigger('click');
    await vi.waitFor(() => expect(w.find('[role="dialog"]').exists()).toBe(false));
    expect(runAction.mock.calls[0][2]).toEqual({ purge: true });
    purge = await open();
    expect(purge.element.checked).toBe(false);
    expect(w.text()).toContain('Backups in the backup location chosen for Saxel');
  });
});
