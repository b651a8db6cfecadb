// Binding functions of the page: each computes nothing but the call.
import { methodID } from './identifier.js';
import { callByID } from './transport.js';
import {
  appRuntime, completeCatalogSnapshot, completeDestinationResult, completeSelfUpdate, hubRuntime,
} from './records.js';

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

// The product hub service: every call but one answers with the hub record,
// which reaches the page as its runtime record.
export function hostHubApi(call = callByID) {
  const m = (method) => bind('producthub', 'Service', method, call);
  const state = m('State');
  const refresh = m('Refresh');
  const calls = {
    snapshot: state,
    startInstall: m('StartInstall'),
    retryInstall: m('RetryInstall'),
    cancelInstall: m('CancelInstall'),
    openZevko: m('Open'),
    checkForUpdates: m('CheckForUpdates'),
    installUpdate: m('InstallUpdate'),
    startUninstall: m('StartUninstall'),
  };
  const api = {};
  for (const [name, fn] of Object.entries(calls)) api[name] = async () => hubRuntime(await fn());
  // The reason is the page's own; the service is not told.
  api.refresh = async (_reason) => hubRuntime(await refresh());
  const destination = m('OpenCatalogDestination');
  api.openCatalogDestination = async (productId, actionId) => {
    const { opened, retry, reason } = completeDestinationResult(await destination(productId, actionId));
    return { opened, retry, reason };
  };
  return api;
}

// The app hub: every call names the app and answers with its row.
export function hostAppHubApi(call = callByID) {
  const m = (method) => bind('producthub', 'AppHub', method, call);
  const one = (fn) => async (...args) => appRuntime(await fn(...args));
  return {
    refresh: one(m('Refresh')),
    installApp: one(m('InstallApp')),
    openApp: one(m('OpenApp')),
    checkForUpdates: one(m('CheckForUpdates')),
    updateApp: one(m('UpdateApp')),
    uninstallApp: one(m('UninstallApp')),
  };
}

// The product catalog service; its snapshot reaches the page as received,
// completed with defaults.
export function hostCatalogApi(call = callByID) {
  const api = productCatalogApi(call);
  const out = {};
  for (const name of ['load', 'launchCheck', 'state', 'refreshNow']) {
    out[name] = async () => completeCatalogSnapshot(await api[name]());
  }
  return out;
}

// The program's own update service.
export function selfUpdateApi(call = callByID) {
  const m = (method) => {
    const fn = bind('appupdate', 'Service', method, call);
    return async () => completeSelfUpdate(await fn());
  };
  return {
    State: m('State'),
    StartStartupCheck: m('StartStartupCheck'),
    CheckNow: m('CheckNow'),
    Retry: m('Retry'),
    InstallNow: m('InstallNow'),
    CancelDownload: m('CancelDownload'),
  };
}
