import { defineConfig } from 'vitest/config';

// The host of the product's download site; CMake passes the value it builds
// the updater endpoint from, so the native side and the pages agree.
const downloadHost = process.env.KIV_DOWNLOAD_HOST || 'kiv.app';

export default defineConfig({
  // Pages are served from the app's own scheme at its root.
  base: '/',
  define: {
    __KIV_DOWNLOAD_HOST__: JSON.stringify(downloadHost),
  },
  server: {
    port: 1420,
    strictPort: true,
  },
  build: {
    // Every window runs a current engine; no legacy output.
    target: 'es2022',
    // The embedder stores every file as is; nothing is inlined as a data URL.
    assetsInlineLimit: 0,
    sourcemap: false,
    reportCompressedSize: false,
  },
  test: {
    environment: 'happy-dom',
    include: ['src/**/*.test.{ts,tsx}'],
    restoreMocks: true,
  },
});
