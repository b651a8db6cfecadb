// The sentences about an app's data that the removal dialog asks with and
// the removal's result repeats, so that both say the same.
export const purgeSentence = (name, target) => `${name} data stored on ${target} is removed and cannot be recovered.`;
export const keepSentence = (name, target) => `Leave this off to keep ${name} data on ${target} for a later installation.`;
export const keptSentence = (name) => `Your ${name} data will remain for a later installation.`;
export const backupsSentence = (name) =>
  `Backups in the backup location chosen for ${name} are never removed, even when you remove ${name} data.`;
