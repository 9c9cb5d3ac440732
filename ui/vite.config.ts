import { defineConfig, type Plugin } from 'vitest/config';
import { resolve } from 'node:path';

// Every engine the page runs in reads WOFF2, so KaTeX's older font formats are left out
// of the bundle (they would double its size).
function katexWoff2Only(): Plugin {
  return {
    name: 'katex-woff2-only',
    enforce: 'pre',
    transform(code, id) {
      if (!/katex(\.min)?\.css$/.test(id)) return null;
      return code.replace(
        /,\s*url\([^)]*\.woff\) format\("woff"\),\s*url\([^)]*\.ttf\) format\("truetype"\)/g,
        '',
      );
    },
  };
}

// `vite build` makes the page that the program embeds (dist/). `vite build --mode mock`
// makes the same page on a scripted bridge (dist-mock/), for looking at it without the
// core and for the rendering benchmark; it never goes into dist/.
export default defineConfig(({ mode }) => {
  const mock = mode === 'mock';
  return {
    base: './',
    plugins: [katexWoff2Only()],
    build: {
      outDir: mock ? 'dist-mock' : 'dist',
      emptyOutDir: true,
      target: 'es2022',
      // Fonts and other assets are files, never inlined as data: URLs.
      assetsInlineLimit: 0,
      modulePreload: { polyfill: false },
      chunkSizeWarningLimit: 1500,
      rollupOptions: {
        input: resolve(import.meta.dirname, mock ? 'mock.html' : 'index.html'),
      },
    },
    test: {
      include: ['tests/**/*.test.ts', 'tests/**/*.test.tsx', 'src/**/*.test.ts', 'src/**/*.test.tsx'],
      environment: 'node',
    },
  };
});
