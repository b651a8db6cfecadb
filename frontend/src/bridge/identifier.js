// Method identifiers: the 32-bit FNV-1a hash of the UTF-8 text
// "<module path>/internal/<package>.<Type>.<Method>", as the program
// computes them when it binds its services.

const encoder = new TextEncoder();

export function fnv1a32(text) {
  let hash = 0x811c9dc5;
  for (const byte of encoder.encode(text)) {
    hash ^= byte;
    hash = Math.imul(hash, 0x01000193) >>> 0;
  }
  return hash >>> 0;
}

export function methodText(modulePath, pkg, type, method) {
  return `${modulePath}/internal/${pkg}.${type}.${method}`;
}

export function methodID(modulePath, pkg, type, method) {
  return fnv1a32(methodText(modulePath, pkg, type, method));
}
