// Builds the two console pages into dist/: index.html (main window) and float.html (float
// window). Every script, stylesheet and image name carries an 8-character content hash; the
// program embeds dist/ whole, so nothing may be inlined into the pages (the content security
// policy allows no inline script or style).
import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';

export default defineConfig({
  base: '/',
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    reportCompressedSize: false,
    rollupOptions: {
      input: {
        main: fileURLToPath(new URL('index.html', import.meta.url)),
        float: fileURLToPath(new URL('float.html', import.meta.url)),
      },
      output: {
        hashCharacters: 'hex',
        entryFileNames: 'assets/[name]-[hash:8].js',
        chunkFileNames: 'assets/[name]-[hash:8].js',
        assetFileNames: (asset) =>
          (asset.names ?? [asset.name]).some((n) => n?.endsWith('.css'))
            ? 'assets/app-[hash:8][extname]'
            : 'assets/[name]-[hash:8][extname]',
        manualChunks: (id) => (id.includes('/node_modules/') ? 'app' : undefined),
      },
    },
  },
});
