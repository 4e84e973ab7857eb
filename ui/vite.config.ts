import { defineConfig, type Plugin } from 'vite';

// The stylesheet link is marked for print when the page loads, so that it does not hold back
// the first paint: the window paints its frame from the page's markup and inline style, and
// the script switches the stylesheet on (styles.ts) before it builds the screens.
function deferredStylesheet(): Plugin {
  return {
    name: 'quor-deferred-stylesheet',
    enforce: 'post',
    transformIndexHtml: {
      order: 'post',
      handler: (html) => html.replace(/<link rel="stylesheet"/g, '<link rel="stylesheet" media="print" data-deferred'),
    },
  };
}

// The build lands in the repository's top-level dist/, which the core embeds at build time.
// Nothing may become a data: URL (the page's policy admits fonts and scripts from its own
// origin only), and the module-preload polyfill is left out: the page loads one bundle.
export default defineConfig({
  base: '/',
  plugins: [deferredStylesheet()],
  build: {
    outDir: '../dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: 'es2022',
    reportCompressedSize: false,
  },
});
