// Browser tests of the built page in Debian's Chromium, with a mocked shell.
//
//   npm run test:browser        (from ui/; needs /usr/bin/chromium, no display)
//
// Builds the page into ui/dist, serves it on 127.0.0.1 the way the program's
// content table does, and drives it with playwright-core. Screenshots go to
// ui/screenshots/ (not committed); the three of the README are also written to
// docs/ (signin.png, chatgpt.png, claude.png). Ends with "N passed, N failed".

import { createServer } from 'node:http';
import { copyFileSync, mkdirSync, readFileSync, existsSync, statSync } from 'node:fs';
import { dirname, join, resolve, extname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { build } from 'vite';
import { chromium } from 'playwright-core';
import { SITE, installMockShell } from './mock-shell.mjs';
import { audit } from './audit.mjs';

const ui = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const dist = join(ui, 'dist');
const shots = join(ui, 'screenshots');
const docs = join(ui, '..', 'docs');

// ---- build and serve ----

await build({ root: ui, logLevel: 'warn', build: { outDir: dist, emptyOutDir: true } });

const types = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.ico': 'image/vnd.microsoft.icon',
  '.jpg': 'image/jpeg',
};

/** The program's content lookup: the name, name.html, name/index.html, index.html. */
function lookup(pathname) {
  let path = decodeURIComponent(pathname.endsWith('/') ? pathname.slice(0, -1) : pathname);
  const name = path === '' ? 'index.html' : path.replace(/^\//, '');
  for (const candidate of [name, `${name}.html`, `${name}/index.html`, 'index.html']) {
    const file = join(dist, candidate);
    if (file.startsWith(dist) && existsSync(file) && statSync(file).isFile()) return file;
  }
  return null;
}

// The program's Content-Security-Policy, sent the same way.
const policy = readFileSync(join(ui, '..', 'src/app/content-security-policy.txt'), 'utf8').trim();

const server = createServer((request, response) => {
  const file = lookup(new URL(request.url, 'http://localhost').pathname);
  if (!file) {
    response.writeHead(404).end();
    return;
  }
  response.writeHead(200, { 'content-type': types[extname(file)] ?? 'application/octet-stream', 'content-security-policy': policy });
  response.end(readFileSync(file));
});
await new Promise((done) => server.listen(0, '127.0.0.1', done));
const origin = `http://127.0.0.1:${server.address().port}`;

// ---- the browser ----

const browser = await chromium.launch({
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

const GROUPS = [
  { id: 11, name: '默认分组', platform: 'openai' },
  { id: 13, name: 'Codex 高速', platform: 'OpenAI' },
  { id: 12, name: 'Claude 官方', platform: 'anthropic' },
];
const KEYS = [
  { id: 21, name: 'Nurelo', preview: 'sk-nur…8f2a' },
  { id: 22, name: '工作电脑', preview: 'sk-wrk…41c0' },
];
const ACCOUNT = { email: 'dev@example.com', balance: 1234.5 };

/** A connected world; `answers` override the defaults. */
const connected = (answers = {}) => ({
  restore_session: { value: ACCOUNT },
  get_saved_credentials: { value: null },
  logout: { value: null },
  list_available_groups: { value: GROUPS },
  list_group_keys: { value: KEYS },
  ...answers,
});

const signedOut = (answers = {}) => ({
  restore_session: { value: null },
  get_saved_credentials: { value: null },
  ...answers,
});

async function open(scenario, { width = 480, height = 820, storage = {}, scale = 1 } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, deviceScaleFactor: scale });
  await installMockShell(context, scenario, storage);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(String(error)));
  page.on('console', (m) => { if (/Content Security Policy/.test(m.text())) errors.push(m.text()); });
  await page.goto(`${origin}/index.html`);
  return { context, page, errors };
}

const calls = (page, cmd) => page.evaluate((name) => window.__mock.calls.filter((c) => c.cmd === name), cmd);
const box = (page, selector) => page.locator(selector).first().boundingBox();
const style = (page, selector, property) =>
  page.locator(selector).first().evaluate((element, name) => getComputedStyle(element)[name], property);

/** The text a list shows: that of its selected entry. */
const shown = (page, selector) =>
  page.locator(selector).evaluate((list) => (list.selectedIndex < 0 ? '' : list.options[list.selectedIndex].text));

function assert(condition, message) {
  if (!condition) throw new Error(message);
}
function near(actual, expected, message, tolerance = 0.5) {
  assert(Math.abs(actual - expected) <= tolerance, `${message}: ${actual} is not ${expected}`);
}

async function shot(page, name, { docsName } = {}) {
  const file = join(shots, `${name}.png`);
  await page.screenshot({ path: file, fullPage: true });
  if (docsName) {
    mkdirSync(docs, { recursive: true });
    copyFileSync(file, join(docs, docsName));
  }
}

/** Connected, on a tab, with the remembered group chosen and the keys ready. */
async function readyOn(tab, options = {}) {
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

// ---- the tests ----

const tests = [];
const test = (name, fn) => tests.push({ name, fn });

test('index.html: language, icon, title, root, hashed assets with crossorigin', async () => {
  const { page, context } = await open(signedOut());
  const html = readFileSync(join(dist, 'index.html'), 'utf8');
  assert(/<html lang="zh-CN">/.test(html), 'lang');
  assert(/<link rel="icon" type="image\/x-icon" href="\/favicon.ico"/.test(html), 'icon');
  assert(/<script type="module" crossorigin src="\/assets\/index-[\w-]+\.js"><\/script>/.test(html), 'script');
  assert(/<link rel="stylesheet" crossorigin href="\/assets\/index-[\w-]+\.css">/.test(html), 'style sheet');
  assert((await page.title()) === 'Nurelo', 'title');
  const favicon = await page.request.get(`${origin}/favicon.ico`);
  assert(favicon.headers()['content-type'] === 'image/vnd.microsoft.icon', 'favicon served');
  const logo = await page.locator('.brand-mark').evaluate((img) => img.complete && img.naturalWidth);
  assert(logo === 256, `logo loaded: ${logo}`);
  await context.close();
});

test('sign-in view at 480 px: the card is 408 px wide and centred both ways', async () => {
  const { page, context, errors } = await open(signedOut(), { width: 480, scale: 2 });
  await page.getByRole('heading', { name: '连接你的 Codex' }).waitFor();
  const card = await box(page, 'section.content');
  near(card.width, 408, 'card width');
  near(card.x, (480 - 408) / 2, 'card centred horizontally');
  const header = await box(page, '.app-header');
  const message = await box(page, '.message');
  near(card.y - (header.y + header.height), message.y - (card.y + card.height), 'card centred vertically', 1);
  near(header.height, 68, 'header height');
  near(message.y + message.height, 820, 'message line at the bottom');
  near((await box(page, '.brand-mark')).width, 28, 'brand mark');
  const input = await box(page, 'input[type=email]');
  near(input.width, 408 - 56, 'input full width');
  near(input.height, 46, 'input height');
  assert((await style(page, 'input[type=email]', 'fontWeight')) === '400', 'input text not bold like its label');
  near((await box(page, '.primary-button')).height, 48, 'button height');
  assert((await style(page, '.message', 'color')) === 'rgb(104, 119, 111)', 'message line colour');
  assert(errors.length === 0, errors.join('\n'));
  await shot(page, 'signin-480', { docsName: 'signin.png' });
  await context.close();
});

test('layout at 420 px and below: never narrower than 420, the card keeps 408 px', async () => {
  for (const width of [420, 360]) {
    const { page, context } = await readyOn('chatgpt', { width });
    const scrollWidth = await page.evaluate(() => document.documentElement.scrollWidth);
    assert(scrollWidth === 420, `page width at ${width}: ${scrollWidth}`);
    near((await box(page, 'section.content')).width, 408, `card width at ${width}`);
    near((await box(page, 'section.content')).x, 6, `card centred at ${width}`);
    const panel = await box(page, '.balance-panel');
    const recharge = await box(page, '.recharge-button');
    assert(recharge.x + recharge.width <= panel.x + panel.width - 20 + 0.5, `recharge inside at ${width}`);
    await shot(page, `chatgpt-${width}`);
    await context.close();
  }
});

test('ChatGPT tab at 480 px', async () => {
  const { page, context, errors } = await readyOn('chatgpt', { scale: 2 });
  assert((await page.locator('#key-group').inputValue()) === '11', 'remembered group');
  assert((await page.locator('#api-key').inputValue()) === '21', 'remembered key');
  assert((await shown(page, '#api-key')) === 'Nurelo（sk-nur…8f2a）', 'key entry text');
  assert((await page.locator('.balance-amount strong').textContent()) === 'US$1,234.50', 'balance');
  assert((await page.locator('.enable-button').textContent()) === '启动ChatGPT', 'main action');
  near((await box(page, '.client-tabs [role=tab]')).height, 38, 'tab height');
  const [a, b] = await page.locator('.client-tabs [role=tab]').evaluateAll((tabs) => tabs.map((t) => t.getBoundingClientRect().width));
  near(a, b, 'tabs share the bar equally');
  assert((await style(page, '#tab-chatgpt', 'color')) === 'rgb(11, 118, 91)', 'selected tab accent');
  assert((await style(page, '.balance-amount strong', 'fontSize')) === '32px', 'amount size');
  assert((await style(page, '#key-group', 'appearance')) === 'none', 'lists without native look');
  assert(errors.length === 0, errors.join('\n'));
  await shot(page, 'chatgpt-480', { docsName: 'chatgpt.png' });
  await context.close();
});

test('Claude Code tab at 480 px, reached by keyboard', async () => {
  const { page, context } = await readyOn('chatgpt', { scale: 2 });
  await page.locator('#tab-chatgpt').focus();
  await page.keyboard.press('ArrowLeft');
  await page.locator('#api-key:enabled').waitFor();
  assert((await page.evaluate(() => document.activeElement.id)) === 'tab-claude', 'focus moved to the Claude tab');
  assert((await page.locator('#key-group').inputValue()) === '12', 'Claude group remembered');
  assert((await page.locator('.enable-button').textContent()) === '保存 Claude Code 配置', 'main action');
  assert((await page.locator('.restore-button').count()) === 0, 'no reset on Claude');
  const outline = await style(page, '#tab-claude', 'outlineStyle');
  assert(outline === 'solid', `keyboard focus outline: ${outline}`);
  await page.locator('#tab-claude').evaluate((el) => el.blur());
  await shot(page, 'claude-480', { docsName: 'claude.png' });
  await context.close();
});

test('a very long balance wraps inside the panel and keeps the recharge button in the row', async () => {
  for (const width of [420, 480]) {
    const { page, context } = await open(
      connected({ restore_session: { value: { email: ACCOUNT.email, balance: 123456789012345678901234567890 } } }),
      { width },
    );
    await page.locator('.balance-amount strong').waitFor();
    const panel = await box(page, '.balance-panel');
    const amount = await box(page, '.balance-amount strong');
    const recharge = await box(page, '.recharge-button');
    assert(amount.height > 60, `the amount wraps (height ${amount.height})`);
    assert(recharge.x + recharge.width <= panel.x + panel.width - 20 + 0.5, 'recharge button inside the panel');
    near(recharge.x - (amount.x + amount.width), 16, 'recharge button 16 px away');
    assert(recharge.width > 60 && recharge.height >= 36, 'recharge button keeps its size');
    const lines = await page.locator('.recharge-button').evaluate((el) => el.getClientRects().length);
    assert(lines === 1, 'recharge label does not wrap');
    const scrollWidth = await page.evaluate(() => document.documentElement.scrollWidth);
    assert(scrollWidth === Math.max(width, 420), `no horizontal overflow: ${scrollWidth}`);
    await shot(page, `long-balance-${width}`);
    await context.close();
  }
});

test('disabled buttons fade in place while an operation runs', async () => {
  const { page, context } = await readyOn('chatgpt', { answers: { enable_codex: { hold: true } } });
  const selectors = ['.enable-button', '.restore-button', '#tab-chatgpt', '#tab-claude', '.refresh-keys'];
  const before = await Promise.all(selectors.map((s) => box(page, s)));
  await page.locator('.enable-button').click();
  await page.locator('.enable-button:disabled').waitFor();
  assert((await page.locator('.enable-button').textContent()) === '正在处理...', 'busy text');
  const after = await Promise.all(selectors.map((s) => box(page, s)));
  selectors.forEach((s, i) => {
    near(after[i].x, before[i].x, `${s} x`);
    near(after[i].y, before[i].y, `${s} y`);
    near(after[i].height, before[i].height, `${s} height`);
  });
  for (const s of selectors) {
    assert((await style(page, s, 'opacity')) === '0.62', `${s} fades`);
    assert((await style(page, s, 'cursor')) === 'wait', `${s} waiting cursor`);
  }
  assert((await style(page, '.recharge-button', 'opacity')) === '1', 'recharge stays enabled');
  assert((await style(page, '.sign-out', 'opacity')) === '1', 'sign-out stays enabled');
  await shot(page, 'busy-480');
  await page.evaluate(() =>
    window.__mock.release('enable_codex', {
      value: { balance: 1200, key: { id: 21, name: 'Nurelo', preview: 'sk-nur…8f2a' }, key_created: false, launch_error: 'ChatGPT 未能在 10 秒内启动。' },
    }),
  );
  await page.locator('.message.error').waitFor();
  const text = await page.locator('.message').textContent();
  assert(text === '配置已保存，但客户端未能按新配置启动：ChatGPT 未能在 10 秒内启动。', text);
  assert((await style(page, '.message', 'color')) === 'rgb(163, 41, 41)', 'error colour');
  assert((await style(page, '.message', 'backgroundColor')) === 'rgb(255, 244, 243)', 'error fill');
  await shot(page, 'launch-error-480');
  await context.close();
});

test('the reset confirmation: a real confirm dialog; Cancel sends nothing, OK sends the command', async () => {
  const { page, context } = await readyOn('chatgpt', { answers: { reset_chatgpt_login: { value: { launch_error: null } } } });
  const seen = [];
  let choice = false;
  page.on('dialog', async (dialog) => {
    seen.push({ type: dialog.type(), message: dialog.message() });
    if (choice) await dialog.accept();
    else await dialog.dismiss();
  });
  await page.locator('.restore-button').click();
  await page.waitForTimeout(100);
  assert(seen.length === 1 && seen[0].type === 'confirm', `dialog: ${JSON.stringify(seen)}`);
  assert(
    seen[0].message ===
      '将关闭并重新打开 ChatGPT，清除客户端当前登录信息并恢复默认连接设置。客户端中正在进行的任务会中断，共用该登录缓存的 CLI/IDE 后续也需要重新登录。是否继续？',
    'dialog text',
  );
  assert((await calls(page, 'reset_chatgpt_login')).length === 0, 'Cancel sends nothing');
  choice = true;
  await page.locator('.restore-button').click();
  await page.getByText('ChatGPT 登录状态已重置，客户端已重新打开，请重新登录。').waitFor();
  const sent = await calls(page, 'reset_chatgpt_login');
  assert(sent.length === 1 && JSON.stringify(sent[0].args) === '{}', 'OK sends the command with {}');
  await context.close();
});

test("a malformed e-mail is stopped by the browser's own validation", async () => {
  const { page, context } = await open(signedOut({ login: { value: ACCOUNT } }));
  await page.getByLabel('邮箱', { exact: true }).fill('not-an-address');
  await page.getByLabel('密码', { exact: true }).fill('pw');
  await page.getByRole('button', { name: '登录' }).click();
  await page.waitForTimeout(100);
  assert((await calls(page, 'login')).length === 0, 'nothing sent');
  assert(await page.locator('input[type=email]:invalid').count(), 'field invalid');
  await page.getByLabel('邮箱', { exact: true }).fill('  dev@example.com ');
  await page.getByLabel('密码', { exact: true }).press('Enter');
  await page.getByRole('heading', { name: ACCOUNT.email }).waitFor();
  const sent = await calls(page, 'login');
  assert(sent.length === 1 && sent[0].args.email === 'dev@example.com', `sent: ${JSON.stringify(sent)}`);
  await context.close();
});

test('recharge opens only the purchase address; a refusal shows the manual address', async () => {
  const { page, context } = await readyOn('chatgpt');
  await page.locator('.recharge-button').click();
  await page.waitForTimeout(50);
  assert(JSON.stringify(await page.evaluate(() => window.__mock.opened)) === JSON.stringify([`${SITE}/purchase`]), 'opened');
  await page.evaluate(() => (window.__mock.refuseOpen = true));
  await page.locator('.recharge-button').click();
  await page.getByText(`无法打开默认浏览器，请手动访问 ${SITE}/purchase 充值。`).waitFor();
  await context.close();
});

test('refused local storage: the warnings show and the page keeps working', async () => {
  const context = await browser.newContext({ viewport: { width: 480, height: 820 } });
  await installMockShell(context, connected({ enable_codex: { value: { balance: 1, key: KEYS[1], key_created: false, launch_error: null } } }), {});
  await context.addInitScript(() => {
    Storage.prototype.getItem = () => {
      throw new DOMException('denied', 'SecurityError');
    };
    Storage.prototype.setItem = () => {
      throw new DOMException('denied', 'QuotaExceededError');
    };
  });
  const page = await context.newPage();
  await page.goto(`${origin}/`);
  await page.getByText('无法读取上次选择，请重新选择分组、密钥和模型。').waitFor();
  await page.locator('#key-group').selectOption('13');
  await page.getByText('本次选择可正常使用，但无法保存，下次打开时需要重新选择。').waitFor();
  await page.locator('#api-key').selectOption('22');
  await page.locator('.enable-button').click();
  await page.getByText('ChatGPT 已启动，已使用所选密钥。').waitFor();
  await shot(page, 'storage-refused-480');
  await context.close();
});

test('empty and failed lists: the no-group text with its reload button, the failed key list', async () => {
  const { page, context } = await open(
    connected({
      list_available_groups: { value: [GROUPS[0]] },
      list_group_keys: { error: '读取密钥失败：中转站返回 502。' },
    }),
    { storage: { 'tandrel.selection.v1:dev@example.com': JSON.stringify({ groupId: '11', keyId: '', model: 'gpt-6-sol' }) } },
  );
  await page.locator('#key-error').waitFor();
  assert((await page.locator('.refresh-keys').textContent()) === '重新加载', 'refresh reads 重新加载');
  assert((await shown(page, '#api-key')) === '密钥加载失败', 'the failed key list shows its entry');
  near((await box(page, '.refresh-keys')).height, 24, 'refresh button height');
  assert((await style(page, '.group-feedback', 'color')) === 'rgb(163, 41, 41)', 'feedback colour');
  assert((await style(page, '#api-key', 'backgroundColor')) === 'rgb(241, 245, 242)', 'disabled list fill');
  await shot(page, 'key-error-480');
  await page.getByRole('tab', { name: 'Claude Code' }).click();
  await page.getByRole('button', { name: '重新加载分组' }).waitFor();
  assert(
    (await page.locator('#group-error').textContent()) ===
      '当前账户没有可用的 Claude 密钥分组，请先在中转站后台配置分组权限。',
    'no-group text',
  );
  near((await box(page, '.group-feedback .quiet-button')).height, 32, 'reload button height');
  assert((await shown(page, '#key-group')) === '暂无可用 Claude 分组', 'the empty group list shows its entry');
  await shot(page, 'no-claude-group-480');
  await context.close();
});

test('the loading entries show while the lists load', async () => {
  const { page, context } = await open(connected({ list_available_groups: { hold: true }, list_group_keys: { hold: true } }));
  await page.getByRole('heading', { name: ACCOUNT.email }).waitFor();
  assert((await shown(page, '#key-group')) === '正在加载分组...', 'group list loading');
  assert((await page.locator('.group-field').first().getAttribute('aria-busy')) === 'true', 'group field busy');
  await page.evaluate(() => window.__mock.release('list_available_groups', { value: [{ id: 11, name: 'A', platform: 'openai' }] }));
  await page.locator('#key-group:enabled').waitFor();
  assert((await shown(page, '#key-group')) === '请选择分组', 'nothing chosen');
  await page.locator('#key-group').selectOption('11');
  await page.locator('#api-key').waitFor();
  assert((await shown(page, '#api-key')) === '正在加载密钥...', 'key list loading');
  await page.evaluate(() => window.__mock.release('list_group_keys', { value: [] }));
  await page.locator('#api-key:enabled').waitFor();
  assert((await shown(page, '#api-key')) === '创建“Nurelo”密钥', 'create entry');
  assert(
    (await page.locator('#key-hint').textContent()) === '当前分组没有可用密钥，启动时将创建名为“Nurelo”的密钥。',
    'key hint',
  );
  await shot(page, 'no-keys-480');
  await context.close();
});

test('Chinese in its real weights: bold headings come from Noto Sans CJK Bold, never synthesised', async () => {
  const { page, context } = await open(signedOut());
  await page.getByRole('heading', { name: '连接你的 Codex' }).waitFor();
  assert((await style(page, 'html', 'fontFamily')).includes('"Noto Sans CJK SC"'), 'the font stack names Noto CJK');
  const cdp = await context.newCDPSession(page);
  await cdp.send('DOM.enable');
  await cdp.send('CSS.enable');
  const { root } = await cdp.send('DOM.getDocument');
  const fontsOf = async (selector) => {
    const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector });
    const { fonts } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId });
    return fonts.map((font) => font.postScriptName);
  };
  for (const selector of ['h1', '.form-stack label span']) {
    const fonts = await fontsOf(selector);
    assert(fonts.some((name) => /^NotoSansCJK\w*-Bold$/.test(name)), `${selector} is drawn with ${fonts}`);
  }
  const body = await fontsOf('.subtle');
  assert(body.some((name) => /^NotoSansCJK\w*-Regular$/.test(name)), `the subtitle is drawn with ${body}`);
  await context.close();
});

test('the brand mark keeps its yellow ground when the picture is missing', async () => {
  const context = await browser.newContext({ viewport: { width: 480, height: 820 } });
  await installMockShell(context, signedOut(), {});
  await context.route('**/logo.jpg', (route) => route.fulfill({ status: 404 }));
  const page = await context.newPage();
  await page.goto(`${origin}/index.html`);
  await page.getByRole('heading', { name: '连接你的 Codex' }).waitFor();
  assert((await style(page, '.brand-mark', 'backgroundColor')) === 'rgb(255, 202, 53)', 'ground colour');
  near((await box(page, '.brand-mark')).width, 28, 'the mark keeps its size');
  await context.close();
});

test('the configuration note: centred, no margin of its own, lines broken only between words', async () => {
  for (const [tab, width] of [['chatgpt', 420], ['claude', 420], ['chatgpt', 480], ['claude', 480]]) {
    const { page, context } = await readyOn(tab, { width });
    const note = page.locator('.configuration-note');
    assert((await style(page, '.configuration-note', 'textAlign')) === 'center', 'centred');
    assert((await style(page, '.configuration-note', 'marginTop')) === '0px', 'no top margin');
    // Where each line ends: the last character of the note before a new line starts.
    const breaks = await note.evaluate((element) => {
      const text = element.firstChild;
      const range = document.createRange();
      const ends = [];
      let top = null;
      for (let i = 0; i < text.length; i += 1) {
        range.setStart(text, i);
        range.setEnd(text, i + 1);
        const rect = range.getClientRects()[0];
        if (!rect || rect.width === 0) continue;
        if (top !== null && rect.top > top + 2) ends.push([text.data[i - 1], text.data[i]]);
        top = rect.top;
      }
      return ends;
    });
    for (const [before, after] of breaks) {
      assert(/[\s，。]/.test(before) || /\s/.test(after), `${tab} at ${width}: a line breaks between "${before}" and "${after}"`);
    }
    await context.close();
  }
});

test('keyboard focus shows a ring a little off every kind of button', async () => {
  const { page, context } = await open(connected({ list_available_groups: { value: [GROUPS[0]] } }), { scale: 2 });
  await page.getByRole('tab', { name: 'Claude Code' }).click();
  const reload = page.getByRole('button', { name: '重新加载分组' });
  await reload.waitFor();
  await page.keyboard.press('Shift+Tab'); // keyboard use, so that focus is shown
  await reload.focus();
  assert((await style(page, '.group-feedback .quiet-button', 'outlineStyle')) === 'solid', 'ring drawn');
  assert((await style(page, '.group-feedback .quiet-button', 'outlineWidth')) === '2px', 'ring width');
  assert((await style(page, '.group-feedback .quiet-button', 'outlineColor')) === 'rgb(11, 118, 91)', 'ring colour');
  assert(parseFloat(await style(page, '.group-feedback .quiet-button', 'outlineOffset')) >= 2, 'ring off the box');
  const button = await box(page, '.group-feedback .quiet-button');
  const text = await page.locator('.group-feedback .quiet-button').evaluate((element) => {
    const range = document.createRange();
    range.selectNodeContents(element);
    const rect = range.getBoundingClientRect();
    return { x: rect.x, width: rect.width };
  });
  assert(text.x - button.x >= 4 && button.x + button.width - (text.x + text.width) >= 4, 'room between ring and text');
  near(text.x, (await box(page, '#group-error')).x, 'the label still lines up with the text above');
  await shot(page, 'focus-reload-groups-480');
  for (const selector of ['.sign-out', '.recharge-button']) {
    await page.locator(selector).focus();
    assert((await style(page, selector, 'outlineStyle')) === 'solid', `${selector} ring`);
  }
  await context.close();
});

// Every view and state the page can show, audited where it stands.
const auditStates = [
  ['restoring', async () => {
    const world = await open(signedOut({ restore_session: { hold: true } }));
    await world.page.getByRole('heading', { name: '正在恢复登录...' }).waitFor();
    return world;
  }],
  ['sign-in, empty', async () => {
    const world = await open(signedOut());
    await world.page.getByRole('heading', { name: '连接你的 Codex' }).waitFor();
    return world;
  }],
  ['sign-in, refused', async () => {
    const world = await open(signedOut({ login: { error: '邮箱或密码错误。' } }));
    await world.page.getByLabel('邮箱', { exact: true }).fill('dev@example.com');
    await world.page.getByLabel('密码', { exact: true }).fill('wrong');
    await world.page.getByRole('button', { name: '登录' }).click();
    await world.page.locator('.message.error').waitFor();
    return world;
  }],
  ['sign-in, busy', async () => {
    const world = await open(signedOut({ login: { hold: true } }));
    await world.page.getByLabel('邮箱', { exact: true }).fill('dev@example.com');
    await world.page.getByLabel('密码', { exact: true }).fill('pw');
    await world.page.getByRole('button', { name: '登录' }).click();
    await world.page.getByRole('button', { name: '正在连接...' }).waitFor();
    return world;
  }],
  ['ChatGPT tab, lists loaded', () => readyOn('chatgpt')],
  ['Claude Code tab, lists loaded', () => readyOn('claude')],
  ['lists loading', async () => {
    const world = await open(connected({ list_available_groups: { hold: true } }));
    await world.page.getByRole('heading', { name: ACCOUNT.email }).waitFor();
    return world;
  }],
  ['a group without keys', async () => {
    const world = await open(connected({ list_group_keys: { value: [] } }), {
      storage: { 'tandrel.selection.v1:dev@example.com': JSON.stringify({ groupId: '11', keyId: '29', model: 'gpt-6-sol' }) },
    });
    await world.page.locator('#key-hint').waitFor();
    return world;
  }],
  ['failed key list, remembered group gone', async () => {
    const world = await open(connected({ list_group_keys: { error: '读取密钥失败：中转站返回 502。' } }), {
      storage: { 'tandrel.selection.v1:dev@example.com': JSON.stringify({ groupId: '11', keyId: '', model: 'gpt-6-sol' }) },
    });
    await world.page.locator('#key-error').waitFor();
    return world;
  }],
  ['failed group list', async () => {
    const world = await open(connected({ list_available_groups: { error: '读取分组失败：网络不可用。' } }), {
      storage: { 'tandrel.selection.v1:dev@example.com': JSON.stringify({ groupId: '99', keyId: '', model: 'gpt-6-sol' }) },
    });
    await world.page.locator('#group-error').waitFor();
    return world;
  }],
  ['no Claude group', async () => {
    const world = await open(connected({ list_available_groups: { value: [GROUPS[0]] } }));
    await world.page.getByRole('tab', { name: 'Claude Code' }).click();
    await world.page.getByRole('button', { name: '重新加载分组' }).waitFor();
    return world;
  }],
  ['busy, main action running', async () => {
    const world = await readyOn('chatgpt', { answers: { enable_codex: { hold: true } } });
    await world.page.locator('.enable-button').click();
    await world.page.getByRole('button', { name: '正在处理...' }).waitFor();
    return world;
  }],
];

/** The findings that the fixed palette causes, as ui/README.md lists them. */
function allowedFindings() {
  const readme = readFileSync(join(ui, 'README.md'), 'utf8');
  return [...readme.matchAll(/^\| ([a-z-]+) \| `([^`]+)` \| (#[0-9a-f]{6}) \| (#[0-9a-f]{6}) \| ([\d.]+) \|/gm)].map(
    ([, rule, target, fg, bg, ratio]) => ({ rule, target, fg, bg, ratio: Number(ratio) }),
  );
}

test('accessibility: every view and state passes axe-core, but for the listed palette findings', async () => {
  const allowed = allowedFindings();
  assert(allowed.length > 0, 'the table of ui/README.md was read');
  const matches = (finding) => (entry) =>
    entry.rule === finding.rule && entry.target === finding.target && entry.fg === finding.fg &&
    entry.bg === finding.bg && entry.ratio === finding.ratio;
  const unexpected = [];
  const seen = new Set();
  for (const [state, reach] of auditStates) {
    const { page, context } = await reach();
    for (const finding of await audit(page)) {
      const entry = allowed.find(matches(finding));
      if (entry) seen.add(entry);
      else unexpected.push(`${state}: ${finding.rule} at ${finding.target}\n      ${finding.text.replace(/\n/g, '\n      ')}`);
    }
    await context.close();
  }
  assert(unexpected.length === 0, `violations:\n    ${unexpected.join('\n    ')}`);
  const unseen = allowed.filter((entry) => !seen.has(entry));
  assert(unseen.length === 0, `listed in ui/README.md but no longer found: ${JSON.stringify(unseen)}`);
});

// ---- run ----

let passed = 0;
let failed = 0;
for (const { name, fn } of tests) {
  try {
    await fn();
    passed += 1;
    console.log(`  ✓ ${name}`);
  } catch (error) {
    failed += 1;
    console.log(`  ✗ ${name}\n    ${String(error?.stack ?? error).split('\n').slice(0, 4).join('\n    ')}`);
  }
}
await browser.close();
server.close();
console.log(`screenshots: ${shots}`);
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
