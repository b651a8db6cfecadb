// Binding functions of the page: each computes nothing but the call.
import { methodID } from './identifier.js';
import { callByID } from './transport.js';

// Fixed by the build (vite.config.js), the same text the program uses.
// eslint-disable-next-line no-undef
export const modulePath = __QV_MODULE_PATH__;

export function bind(pkg, type, method, call = callByID) {
  const id = methodID(modulePath, pkg, type, method);
  const fn = (...args) => call(id, args);
  fn.id = id;
  return fn;
}

// The shell's own information service.
export function shellInfoApi(call = callByID) {
  return { about: bind('shell', 'Info', 'About', call) };
}

// The product catalog service: each call answers with the whole catalog
// snapshot.
export function productCatalogApi(call = callByID) {
  return {
    load: bind('productcatalog', 'Service', 'Load', call),
    launchCheck: bind('productcatalog', 'Service', 'LaunchCheck', call),
    state: bind('productcatalog', 'Service', 'State', call),
    refreshNow: bind('productcatalog', 'Service', 'RefreshNow', call),
  };
}
