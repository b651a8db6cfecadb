import { createApp } from 'vue';
import '@fontsource/schibsted-grotesk/400.css';
import '@fontsource/schibsted-grotesk/500.css';
import '@fontsource/schibsted-grotesk/700.css';
import '@fontsource/commit-mono/400.css';
import '@fontsource/commit-mono/500.css';
import '@fontsource/commit-mono/700.css';
import './styles.css';
import App from './App.vue';
import { productCatalogApi, shellInfoApi } from './bridge/bindings.js';

const app = createApp(App);
app.provide('shellInfo', shellInfoApi());
app.provide('productCatalog', productCatalogApi());
app.mount('#app');
