// The text of the polite live region for the Zevko row, by key: a text is
// published only when its key changes.
import { updateFailureKinds } from '../model/productState.js';

export const installPhaseLabels = { release_download: 'Download release', package_verification: 'Verify installer',
  application_installation: 'Install application', zevko_startup: 'Start Zevko', readiness: 'Confirm readiness' };
export const updatePhaseLabels = { update_checking: 'Check update', update_downloading: 'Download update',
  update_verifying: 'Verify update', update_installing: 'Install update', update_restarting: 'Restart Zevko',
  update_readiness: 'Confirm readiness', update_working: 'Install update' };
export const removalPhaseLabels = { 'waiting-authorization': 'Administrator approval', removing: 'Remove Zevko',
  confirming: 'Check removal' };

const progress = (lead, label) => (label ? `${lead}: ${label} in progress.` : `${lead} in progress.`);

export function announcementFor(z) {
  if (z.operation === 'uninstalling') {
    const label = removalPhaseLabels[z.uninstallPhase] ?? '';
    return { key: `uninstalling:${label}`, text: progress('Removing Zevko', label) };
  }
  if (z.uninstallOutcome) {
    return { key: `uninstall:${z.uninstallOutcome}:${z.uninstallReason ?? ''}`,
      text: z.uninstallReason || 'Zevko removal status changed.' };
  }
  if (z.truth === 'unreachable') return { key: 'runtime-unreachable', text: 'Zevko status is unavailable.' };
  if (z.truth !== 'known') return { key: 'runtime-unknown', text: 'Zevko status has not been validated yet.' };
  if (z.operation === 'installing') {
    const label = installPhaseLabels[z.operationPhase] ?? '';
    return { key: `installing:${label}`, text: progress('Installing Zevko', label) };
  }
  if (z.operation === 'updating' || z.update === 'updating') {
    const label = updatePhaseLabels[z.updatePhase] ?? '';
    return { key: `updating:${label}`, text: progress('Updating Zevko', label) };
  }
  if (z.installation === 'uninstalled' && z.operation === 'idle' &&
    (z.failureKind === 'hub-too-old' || z.failureKind === 'catalog-failed')) {
    return { key: `install-warning:${z.failureKind}`, text: z.reason || 'Zevko is ready to install.' };
  }
  if (z.operation === 'install-failed' || updateFailureKinds.includes(z.failureKind) || z.failureKind === 'recovery-needed') {
    return { key: `blocking-failure:${z.failureKind}`, text: '' };
  }
  if (z.installation === 'uninstalled') return { key: 'ready-to-install', text: 'Zevko is ready to install.' };
  if (z.update === 'available') return { key: 'update-available', text: 'A Zevko update is available.' };
  if (z.update === 'unknown') return { key: 'installed-update-unknown', text: 'Zevko is installed. Update status is unknown.' };
  return { key: 'installed-current', text: 'Zevko is installed and current.' };
}
