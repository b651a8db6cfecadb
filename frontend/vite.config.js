import { readFileSync } from 'node:fs';
import { gzipSync } from 'node:zlib';
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';
import vue from '@vitejs/plugin-vue';

// The module path enters every method identifier and must be the program's.
// The build passes the configured one; a bare `npm run build` reads the
// default from the project's build settings, so there is one source.
function modulePath() {
  if (process.env.QV_MODULE_PATH) return process.env.QV_MODULE_PATH;
  const settings = readFileSync(
    fileURLToPath(new URL('../cmake/Settings.cmake', import.meta.url)),
    'utf8',
  );
  const found = settings.match(/set\(QV_MODULE_PATH\s+"([^"]+)"/);
  if (!found) throw new Error('QV_MODULE_PATH not found in cmake/Settings.cmake');
  return found[1];
}

// The page's own code and styles, fonts excluded, gzipped: printed on every
// build, and the build fails above the budget.
export const pageBudgetBytes = 150 * 1024;
function pageBudget() {
  return {
    name: 'quorvantide-page-budget',
    apply: 'build',
    generateBundle(_options, bundle) {
      let total = 0;
      for (const item of Object.values(bundle)) {
        if (!/\.(js|css)$/.test(item.fileName)) continue;
        total += gzipSync(item.type === 'chunk' ? item.code : item.source).length;
      }
      const kib = (total / 1024).toFixed(1);
      console.log(`page: JavaScript and CSS ${kib} KiB gzipped (budget ${pageBudgetBytes / 1024} KiB)`);
      if (total > pageBudgetBytes) this.error(`page: ${kib} KiB gzipped is over the budget`);
    },
  };
}

// The licence texts of the two fonts, served beside them and linked from
// the page head.
const fontLicences = [
  ['@fontsource-variable/schibsted-grotesk', 'schibsted-grotesk-licence.txt'],
  ['@fontsource/commit-mono', 'commit-mono-licence.txt'],
];
function fontLicenceFiles() {
  const read = (pkg) => readFileSync(fileURLToPath(new URL(`./node_modules/${pkg}/LICENSE`, import.meta.url)), 'utf8');
  return {
    name: 'quorvantide-font-licences',
    generateBundle() {
      for (const [pkg, name] of fontLicences) {
        this.emitFile({ type: 'asset', fileName: `assets/${name}`, source: read(pkg) });
      }
    },
    configureServer(server) {
      server.middlewares.use((req, res, next) => {
        const found = fontLicences.find(([, name]) => req.url === `/assets/${name}`);
        if (!found) return next();
        res.setHeader('Content-Type', 'text/plain; charset=utf-8');
        res.end(read(found[0]));
      });
    },
  };
}

// The font files the first view draws with, named by the start of their
// file name. They are asked for with the document, so that they are in
// when the list is laid out: text waiting for its font is not drawn.
export const firstViewFonts = ['schibsted-grotesk-latin-wght-normal-', 'commit-mono-latin-500-normal-'];
function fontPreloads() {
  return {
    name: 'quorvantide-font-preloads',
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      handler(_html, { bundle }) {
        const files = Object.keys(bundle ?? {});
        return firstViewFonts.map((prefix) => {
          const file = files.find((name) => name.startsWith(`assets/${prefix}`) && name.endsWith('.woff2'));
          if (!file) throw new Error(`page: no font file ${prefix}*.woff2 to preload`);
          return { tag: 'link', injectTo: 'head',
            attrs: { rel: 'preload', href: `/${file}`, as: 'font', type: 'font/woff2', crossorigin: '' } };
        });
      },
    },
  };
}

export default defineConfig({
  plugins: [vue(), pageBudget(), fontLicenceFiles(), fontPreloads()],
  base: '/',
  // Vite keeps its cache, and the lock by which it refuses a second build of
  // the same project, in this folder: each build folder of the program
  // passes one of its own, so that the trees of the test command build the
  // page at the same time.
  cacheDir: process.env.QV_VITE_CACHE_DIR || 'node_modules/.vite',
  define: {
    __QV_MODULE_PATH__: JSON.stringify(modulePath()),
  },
  build: {
    outDir: 'dist',
    // Fonts stay files of their own: the window serves them with their types.
    assetsInlineLimit: 0,
    sourcemap: false,
  },
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.js'],
  },
});
