// What the browser tests share: the built page (ui/dist, built by
// `npm run test:browser` before the tests run) served on 127.0.0.1 the way the
// program's content table serves it, Debian's Chromium driven by
// playwright-core, the mocked shell's worlds, and small measuring helpers.
// Screenshots (the window at its own size) go to ui/screenshots/ (not
// committed); the three of the README
// are also written to docs/ (signin.png, chatgpt.png, claude.png).

import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { copyFileSync, mkdirSync, readFileSync, existsSync, statSync } from 'node:fs';
import { dirname, join, resolve, extname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { SITE, installMockShell, violations } from './mock-shell.mjs';

export { SITE, installMockShell };
export const ui = resolve(dirname(fileURLToPath(import.meta.url)), '..');
export const dist = join(ui, 'dist');
const shots = join(ui, 'screenshots');
const docs = join(ui, '..', 'docs');

const types = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.ico': 'image/vnd.microsoft.icon',
  '.jpg': 'image/jpeg',
};

/** The program's content lookup: the name, name.html, name/index.html, index.html. */
function lookup(pathname) {
  const path = decodeURIComponent(pathname.endsWith('/') ? pathname.slice(0, -1) : pathname);
  const name = path === '' ? 'index.html' : path.replace(/^\//, '');
  for (const candidate of [name, `${name}.html`, `${name}/index.html`, 'index.html']) {
    const file = join(dist, candidate);
    if (file.startsWith(dist) && existsSync(file) && statSync(file).isFile()) return file;
  }
  return null;
}

let server;
let browser;
/** Where the page is served, once `startBrowser` has run. */
export let origin;

/** Serves the built page and starts the browser: a test file's `before`. */
export async function startBrowser() {
  assert.ok(existsSync(join(dist, 'index.html')), 'the page is built (npm run test:browser builds it)');
  server = createServer((request, response) => {
    const file = lookup(new URL(request.url, 'http://localhost').pathname);
    if (!file) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { 'content-type': types[extname(file)] ?? 'application/octet-stream' });
    response.end(readFileSync(file));
  });
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  origin = `http://127.0.0.1:${server.address().port}`;
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
  mkdirSync(shots, { recursive: true });
}

/** A test file's `after`. */
export async function stopBrowser() {
  await browser?.close();
  server?.close();
  assert.deepEqual(violations.splice(0), [], 'calls the core would refuse');
}

/** A fresh browser context (its own storage), for tests that set it up themselves. */
export const newContext = (options) => browser.newContext(options);

export const GROUPS = [
  { id: 11, name: '默认分组', platform: 'openai' },
  { id: 13, name: 'Codex 高速', platform: 'OpenAI' },
  { id: 12, name: 'Claude 官方', platform: 'anthropic' },
];
export const KEYS = [
  { id: 21, name: 'Nurelo', preview: 'sk-nur…8f2a', quota: 0, quota_used: 12.75, expires_at: null },
  { id: 22, name: '工作电脑', preview: 'sk-wrk…41c0', quota: 50, quota_used: 46.5, expires_at: '2099-12-31T12:00:00Z' },
];
export const ACCOUNT = { email: 'dev@example.com', balance: 1234.5 };

/** A connected world; `answers` override the defaults. */
export const connected = (answers = {}) => ({
  restore_session: { value: ACCOUNT },
  get_saved_credentials: { value: null },
  logout: { value: null },
  list_available_groups: { value: GROUPS },
  list_group_keys: { value: KEYS },
  get_client_config: { value: { relay: false, preview: null, model: null } },
  ...answers,
});

export const signedOut = (answers = {}) => ({
  restore_session: { value: null },
  get_saved_credentials: { value: null },
  ...answers,
});

export async function open(scenario, { width = 480, height = 820, storage = {}, scale = 1 } = {}) {
  const context = await newContext({ viewport: { width, height }, deviceScaleFactor: scale });
  await installMockShell(context, scenario, storage);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  await page.goto(`${origin}/index.html`);
  return { context, page, errors };
}

export const calls = (page, cmd) => page.evaluate((name) => window.__mock.calls.filter((c) => c.cmd === name), cmd);
export const box = (page, selector) => page.locator(selector).first().boundingBox();
export const style = (page, selector, property) =>
  page.locator(selector).first().evaluate((element, name) => getComputedStyle(element)[name], property);

/** The text a list shows: that of its selected entry. */
export const shown = (page, selector) =>
  page.locator(selector).evaluate((list) => (list.selectedIndex < 0 ? '' : list.options[list.selectedIndex].text));

export function near(actual, expected, message, tolerance = 0.5) {
  assert.ok(Math.abs(actual - expected) <= tolerance, `${message}: ${actual} is not ${expected}`);
}

export async function shot(page, name, { docsName } = {}) {
  const file = join(shots, `${name}.png`);
  // What the window shows at its own size, as a person sees it.
  await page.screenshot({ path: file });
  if (docsName) {
    mkdirSync(docs, { recursive: true });
    copyFileSync(file, join(docs, docsName));
  }
}

/** Connected, on a tab, with the remembered group chosen and the keys ready. */
export async function readyOn(tab, options = {}) {
  const storage = {
    'tandrel.selection.v1:dev@example.com': JSON.stringify({ groupId: '11', keyId: '21', model: 'gpt-6.1-sol' }),
    'tandrel.selection.v1:claude:dev@example.com': JSON.stringify({ groupId: '12', keyId: '', model: 'claude-sonnet-5' }),
  };
  const world = await open(connected(options.answers), { ...options, storage });
  const { page } = world;
  await page.getByRole('heading', { name: ACCOUNT.email }).waitFor();
  if (tab === 'claude') await page.getByRole('tab', { name: 'Claude Code' }).click();
  await page.locator('#api-key:enabled').waitFor();
  return world;
}
