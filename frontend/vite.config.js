import { readFileSync } from 'node:fs';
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

export default defineConfig({
  plugins: [vue()],
  base: '/',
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
