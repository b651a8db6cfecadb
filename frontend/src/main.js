import { createApp } from 'vue';
import '@fontsource-variable/schibsted-grotesk/wght.css';
import '@fontsource/commit-mono/400.css';
import '@fontsource/commit-mono/500.css';
import '@fontsource/commit-mono/700.css';
import './styles.css';
import App from './App.vue';
import { hostAppHubApi, hostCatalogApi, hostHubApi, selfUpdateApi, shellInfoApi } from './bridge/bindings.js';
import { inlinedCatalogSnapshot, withEarlyLoad } from './bridge/earlyLoad.js';

// Before anything is built: the catalog the document carries, else its
// answer on its way meanwhile.
const catalogApi = withEarlyLoad(hostCatalogApi(), inlinedCatalogSnapshot());
const app = createApp(App);
app.provide('productHub', hostHubApi());
app.provide('productCatalog', catalogApi);
app.provide('appHub', hostAppHubApi());
app.provide('shellInfo', shellInfoApi());
app.provide('selfUpdate', selfUpdateApi());
// Built once the catalog's answer is in, so that the first frame shows the
// stored catalog rather than its loading form.
catalogApi.answered().then(() => app.mount('#app'));
