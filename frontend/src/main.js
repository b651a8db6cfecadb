import { createApp } from 'vue';
import '@fontsource-variable/schibsted-grotesk/wght.css';
import '@fontsource/commit-mono/400.css';
import '@fontsource/commit-mono/500.css';
import '@fontsource/commit-mono/700.css';
import './styles.css';
import App from './App.vue';
import { hostAppHubApi, hostCatalogApi, hostHubApi, selfUpdateApi, shellInfoApi } from './bridge/bindings.js';

const app = createApp(App);
app.provide('productHub', hostHubApi());
app.provide('productCatalog', hostCatalogApi());
app.provide('appHub', hostAppHubApi());
app.provide('shellInfo', shellInfoApi());
app.provide('selfUpdate', selfUpdateApi());
app.mount('#app');
