// The page's document as served, before any of the page's modules runs.
import { afterEach, describe, expect, it } from 'vitest';
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';

const documentText = readFileSync(resolve(__dirname, '../index.html'), 'utf8');

// The classic scripts of the head, which run while the document is parsed.
function headScripts() {
  const head = new DOMParser().parseFromString(documentText, 'text/html').head;
  return [...head.querySelectorAll('script')].filter((s) => !s.src && !s.type).map((s) => s.textContent);
}

afterEach(() => {
  localStorage.clear();
  document.documentElement.removeAttribute('data-theme');
});

describe('the document', () => {
  // The first list may be in the document itself: it is drawn in the
  // stored appearance from the first paint, not switched when the page's
  // code runs.
  it.each([
    ['dark', 'dark'],
    ['light', null],
    [null, null],
    ['purple', null],
  ])('sets the stored appearance %s before the page runs', (stored, theme) => {
    if (stored !== null) localStorage.setItem('quorvantide.appearance', stored);
    const scripts = headScripts();
    expect(scripts.length).toBe(1);
    new Function(scripts[0])();
    expect(document.documentElement.getAttribute('data-theme')).toBe(theme);
  });

  it('draws the light appearance when storage cannot be read', () => {
    const scripts = headScripts();
    expect(scripts.length).toBe(1);
    const saved = Object.getOwnPropertyDescriptor(globalThis, 'localStorage');
    Object.defineProperty(globalThis, 'localStorage', { configurable: true, get() { throw new Error('denied'); } });
    try {
      expect(() => new Function(scripts[0])()).not.toThrow();
    } finally {
      Object.defineProperty(globalThis, 'localStorage', saved);
    }
    expect(document.documentElement.getAttribute('data-theme')).toBe(null);
  });
});
