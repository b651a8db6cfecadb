// Texts that depend on the platform the hub reports.
const copies = {
  windows: {
    target: 'This PC',
    targetInSentence: 'this PC',
    connection: "this PC's internet connection",
    repairProcess: 'Windows asks an administrator to approve the signed Zevko installer. This restores the background service registration without removing workflows or local product data. Quorvantide confirms the Zevko background service after repair.',
    updateProcess: 'Windows asks an administrator to approve the signed Zevko installer. Quorvantide downloads and verifies the update, then restarts Zevko once. No workflow data is removed.',
    removalAuthorization: 'Windows will ask an administrator to approve this change. Follow the system prompt to continue.',
  },
  macos: {
    target: 'This Mac',
    targetInSentence: 'this Mac',
    connection: 'this Mac’s internet connection',
    repairProcess: 'macOS asks an administrator to authorize the signed Zevko package, which restores the background service registration without removing workflows or local product data. No Mac restart is required.',
    updateProcess: 'macOS asks an administrator to authorize the installation. Quorvantide then downloads and verifies the update and restarts Zevko once. No workflow data is removed.',
    removalAuthorization: 'macOS will ask an administrator to approve this change. Follow the system prompt to continue.',
  },
  other: {
    target: 'This computer',
    targetInSentence: 'this computer',
    connection: "this computer's internet connection",
    repairProcess: 'An administrator must approve the signed Zevko installer. This restores the background service registration without removing workflows or local product data. Quorvantide confirms the Zevko background service after repair.',
    updateProcess: 'An administrator must approve the signed Zevko installer. Quorvantide downloads and verifies the update, then restarts Zevko once. No workflow data is removed.',
    removalAuthorization: 'The operating system will ask an administrator to approve this change. Follow the system prompt to continue.',
  },
};

export function platformCopy(platform) {
  return copies[platform === 'windows' || platform === 'macos' ? platform : 'other'];
}
