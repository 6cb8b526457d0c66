import { defineConfig } from 'vitest/config';

// The build output is embedded into the program's content table:
// index.html, assets/index-<hash>.js, assets/index-<hash>.css and the two
// files of public/ (favicon.ico, logo.jpg). Nothing else.
export default defineConfig({
  base: '/',
  oxc: {
    jsx: { runtime: 'automatic', importSource: 'preact' },
  },
  // Development only: a developer window may load the page from here.
  server: { port: 1420, strictPort: true },
  build: {
    // macOS 12 WKWebView (Safari 15) and WebKitGTK 2.40+.
    target: ['es2020', 'safari15'],
    cssTarget: ['safari15'],
    modulePreload: false,
    sourcemap: false,
    assetsInlineLimit: 0,
    reportCompressedSize: true,
  },
  test: {
    environment: 'jsdom',
    include: ['tests/**/*.test.{ts,tsx}'],
    restoreMocks: true,
    reporters: ['default', './tests/summary-reporter.ts'],
  },
});
