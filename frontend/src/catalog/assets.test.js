import { describe, expect, it } from 'vitest';
import { catalogAssetURL, firstCatalogImage } from './assets.js';

const hex = 'a'.repeat(63) + '0';

describe('catalogAssetURL', () => {
  it.each([
    ['a digest of 64 lower-case digits', `sha256:${hex}`, `/catalog-assets/${hex}`],
    ['upper-case digits', `sha256:${hex.toUpperCase()}`, null],
    ['63 digits', `sha256:${hex.slice(1)}`, null],
    ['no prefix', hex, null],
    ['a path trick', `sha256:${hex}/../x`, null],
    ['not a text', 42, null],
  ])('%s', (_name, digest, want) => {
    expect(catalogAssetURL(digest)).toBe(want);
  });
});

describe('firstCatalogImage', () => {
  it('takes the first showable asset and its alternative text', () => {
    const products = [
      { app: 'none', name: 'None' },
      { app: 'bad', name: 'Bad', assets: [{ sha256: 'sha256:XYZ' }] },
      {
        app: 'zevko',
        name: 'Zevko',
        assets: [{ sha256: `sha256:${hex}` }],
        details: [{ type: 'image', asset: `sha256:${hex}`, alt: 'The editor' }],
      },
    ];
    expect(firstCatalogImage(products)).toEqual({ url: `/catalog-assets/${hex}`, app: 'zevko', alt: 'The editor' });
  });

  it('falls back to the product name and gives null without images', () => {
    expect(firstCatalogImage([{ app: 'z', name: 'Z', assets: [{ sha256: `sha256:${hex}` }] }]).alt).toBe('Z');
    expect(firstCatalogImage(null)).toBeNull();
    expect(firstCatalogImage([{ app: 'z', name: 'Z' }])).toBeNull();
  });
});
