// The address of a catalog image on the program's own image route, or null
// for anything that is not exactly "sha256:" and 64 lower-case hexadecimal
// digits (such a digest is not shown at all).
const digestPattern = /^sha256:([0-9a-f]{64})$/;

export function catalogAssetURL(digest) {
  const found = typeof digest === 'string' ? digest.match(digestPattern) : null;
  return found ? `/catalog-assets/${found[1]}` : null;
}

// The first image of the catalog that can be shown: the first asset of the
// first product that has one with a valid digest.
export function firstCatalogImage(products) {
  for (const product of products ?? []) {
    for (const asset of product.assets ?? []) {
      const url = catalogAssetURL(asset.sha256);
      if (!url) continue;
      const block = (product.details ?? []).find((b) => b.type === 'image' && b.asset === asset.sha256);
      return { url, app: product.app, alt: block?.alt || product.name };
    }
  }
  return null;
}
