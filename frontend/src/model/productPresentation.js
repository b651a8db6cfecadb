// The status badge of each product state: label, meta text and tone.
export const presentation = {
  'coming-soon': ['COMING SOON', 'PREVIEW', 'soon'],
  available: ['AVAILABLE', 'INSTALL', 'available'],
  'not-offered': ['NOT AVAILABLE', 'THIS VERSION', 'unknown'],
  installing: ['INSTALLING', 'IN PROGRESS', 'progress'],
  'install-failed': ['ACTION NEEDED', 'RETRY', 'fault'],
  'installed-current': ['INSTALLED', 'CURRENT', 'ready'],
  'installed-unknown': ['INSTALLED', 'CHECK STATUS', 'ready'],
  'update-available': ['UPDATE AVAILABLE', 'UPDATE', 'available'],
  updating: ['UPDATING', 'IN PROGRESS', 'progress'],
  uninstalling: ['REMOVING', 'IN PROGRESS', 'progress'],
  'update-failed': ['ACTION NEEDED', 'UPDATE', 'fault'],
  'recovery-needed': ['RECOVERY NEEDED', 'CHECK STATUS', 'fault'],
  'runtime-connecting': ['CONNECTING', 'AUTO RETRY', 'progress'],
  'runtime-delayed': ['STILL CONNECTING', 'RETRY NOW', 'unknown'],
  'runtime-unknown': ['CHECK STATUS', 'REFRESH', 'unknown'],
  'runtime-unreachable': ['STATUS UNAVAILABLE', 'REFRESH', 'fault'],
  'app-busy': ['ACTION NEEDED', 'CLOSE APP', 'fault'],
  'release-changed': ['ACTION NEEDED', 'CHECK UPDATES', 'fault'],
  'action-failed': ['ACTION NEEDED', 'RETRY', 'fault'],
  'uninstall-incomplete': ['ACTION NEEDED', 'REMOVAL', 'fault'],
  'purge-protected': ['ACTION NEEDED', 'DATA KEPT', 'fault'],
};

const unknownState = presentation['runtime-unknown'];

export function statusPresentation(state) {
  const [label, meta, tone] = presentation[state] ?? unknownState;
  return { label, meta, tone };
}

// The badge of a list row, with its two overrides.
export function rowPresentation(product) {
  if (product.app && product.state === 'runtime-connecting') {
    return { label: 'CONNECTING…', meta: 'PLEASE WAIT', tone: 'progress' };
  }
  const shown = statusPresentation(product.state);
  if (product.state === 'install-failed' && product.actions.primary?.id === 'refresh-product-status') {
    return { ...shown, meta: 'CHECK STATUS' };
  }
  return shown;
}
