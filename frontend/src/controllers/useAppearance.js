// Light or dark, remembered in local storage and applied as the document
// root's data-theme.
import { ref } from 'vue';

export const appearanceKey = 'quorvantide.appearance';

function memoryStorage() {
  const values = new Map();
  return { getItem: (k) => (values.has(k) ? values.get(k) : null), setItem: (k, v) => values.set(k, String(v)) };
}

export function useAppearance(storage = globalThis.localStorage ?? memoryStorage(), root = globalThis.document?.documentElement) {
  let stored = null;
  try {
    stored = storage.getItem(appearanceKey);
  } catch {
    stored = null;
  }
  const preference = ref(stored === 'dark' ? 'dark' : 'light');
  const apply = () => root?.setAttribute('data-theme', preference.value);
  apply();
  function toggle() {
    preference.value = preference.value === 'dark' ? 'light' : 'dark';
    try {
      storage.setItem(appearanceKey, preference.value);
    } catch {
      // The choice still holds while the page lives.
    }
    apply();
  }
  return { preference, toggle };
}
