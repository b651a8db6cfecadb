import { describe, expect, it } from 'vitest';
import { fnv1a32, methodID, methodText } from './identifier.js';

// The same table is checked by the program's own test, so page and program
// compute the same identifiers.
import vectors from '../../../internal/bindings/testdata/identifiers.json';

describe('method identifiers', () => {
  it.each(vectors.texts.map((row) => [row.name, row]))('%s', (_name, row) => {
    expect(fnv1a32(row.text)).toBe(row.id);
  });

  it.each(vectors.methods.map((row) => [row.text, row]))('%s', (_text, row) => {
    expect(methodText(vectors.modulePath, row.package, row.type, row.method)).toBe(row.text);
    expect(methodID(vectors.modulePath, row.package, row.type, row.method)).toBe(row.id);
  });

  it('gives unsigned 32-bit values', () => {
    for (const text of ['', 'a', 'ÿÿÿÿ', 'x'.repeat(1000)]) {
      const id = fnv1a32(text);
      expect(Number.isInteger(id)).toBe(true);
      expect(id).toBeGreaterThanOrEqual(0);
      expect(id).toBeLessThanOrEqual(0xffffffff);
    }
  });
});
