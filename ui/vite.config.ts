import { defineConfig } from 'vite';

// The build lands in the repository's top-level dist/, which the core embeds at build time.
// Nothing may become a data: URL (the page's policy admits fonts and scripts from its own
// origin only), and the module-preload polyfill is left out: the page loads one bundle.
export default defineConfig({
  base: '/',
  build: {
    outDir: '../dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: 'es2022',
    reportCompressedSize: false,
  },
});
