// What the web view itself does for the page (the confirmation dialog, form
// validation, local storage), and the lists and messages in a real browser.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  ACCOUNT, GROUPS, KEYS, SITE, box, calls, connected, installMockShell, near, newContext, open,
  origin, readyOn, shot, shown, signedOut, style, startBrowser, stopBrowser,
} from './support.mjs';

before(startBrowser);
after(stopBrowser);

test('the reset confirmation: a real confirm dialog; Cancel sends nothing, OK sends the command', async () => {
  const { page, context } = await readyOn('chatgpt', { answers: { reset_chatgpt_login: { value: { launch_error: null, desktop_client: true } } } });
  const seen = [];
  let choice = false;
  page.on('dialog', async (dialog) => {
    seen.push({ type: dialog.type(), message: dialog.message() });
    if (choice) await dialog.accept();
    else await dialog.dismiss();
  });
  await page.locator('.restore-button').click();
  await page.waitForTimeout(100);
  assert.ok(seen.length === 1 && seen[0].type === 'confirm', `dialog: ${JSON.stringify(seen)}`);
  assert.ok(
    seen[0].message ===
      '将关闭并重新打开 ChatGPT，清除客户端当前登录信息并恢复默认连接设置。客户端中正在进行的任务会中断，共用该登录缓存的 CLI/IDE 后续也需要重新登录。是否继续？',
    'dialog text',
  );
  assert.ok((await calls(page, 'reset_chatgpt_login')).length === 0, 'Cancel sends nothing');
  choice = true;
  await page.locator('.restore-button').click();
  await page.getByText('ChatGPT 登录状态已重置，客户端已重新打开，请重新登录。').waitFor();
  const sent = await calls(page, 'reset_chatgpt_login');
  assert.ok(sent.length === 1 && JSON.stringify(sent[0].args) === '{}', 'OK sends the command with {}');
  await context.close();
});

test("a malformed e-mail is stopped by the browser's own validation", async () => {
  const { page, context } = await open(signedOut({ login: { value: ACCOUNT } }));
  await page.getByLabel('邮箱', { exact: true }).fill('not-an-address');
  await page.getByLabel('密码', { exact: true }).fill('pw');
  await page.getByRole('button', { name: '登录' }).click();
  await page.waitForTimeout(100);
  assert.ok((await calls(page, 'login')).length === 0, 'nothing sent');
  assert.ok(await page.locator('input[type=email]:invalid').count(), 'field invalid');
  await page.getByLabel('邮箱', { exact: true }).fill('  dev@example.com ');
  await page.getByLabel('密码', { exact: true }).press('Enter');
  await page.getByRole('heading', { name: ACCOUNT.email }).waitFor();
  const sent = await calls(page, 'login');
  assert.ok(sent.length === 1 && sent[0].args.email === 'dev@example.com', `sent: ${JSON.stringify(sent)}`);
  await context.close();
});

test('recharge opens only the purchase address; a refusal shows the manual address', async () => {
  const { page, context } = await readyOn('chatgpt');
  await page.locator('.recharge-button').click();
  await page.waitForTimeout(50);
  assert.ok(JSON.stringify(await page.evaluate(() => window.__mock.opened)) === JSON.stringify([`${SITE}/purchase`]), 'opened');
  await page.evaluate(() => (window.__mock.refuseOpen = true));
  await page.locator('.recharge-button').click();
  await page.getByText(`无法打开默认浏览器，请手动访问 ${SITE}/purchase 充值。`).waitFor();
  await context.close();
});

test('refused local storage: the warnings show and the page keeps working', async () => {
  const context = await newContext({ viewport: { width: 480, height: 820 } });
  await installMockShell(context, connected({ enable_codex: { value: { balance: 1, key: KEYS[1], key_created: false, launch_error: null, desktop_client: true } } }), {});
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
  assert.ok((await page.locator('.refresh-keys').textContent()) === '重新加载', 'refresh reads 重新加载');
  assert.ok((await shown(page, '#api-key')) === '密钥加载失败', 'the failed key list shows its entry');
  near((await box(page, '.refresh-keys')).height, 24, 'refresh button height');
  assert.ok((await style(page, '.group-feedback', 'color')) === 'rgb(163, 41, 41)', 'feedback colour');
  assert.ok((await style(page, '#api-key', 'backgroundColor')) === 'rgb(241, 245, 242)', 'disabled list fill');
  await shot(page, 'key-error-480');
  await page.getByRole('tab', { name: 'Claude Code' }).click();
  await page.getByRole('button', { name: '重新加载分组' }).waitFor();
  assert.ok(
    (await page.locator('#group-error').textContent()) ===
      '当前账户没有可用的 Claude 密钥分组，请先在中转站后台配置分组权限。',
    'no-group text',
  );
  near((await box(page, '.group-feedback .quiet-button')).height, 32, 'reload button height');
  assert.ok((await shown(page, '#key-group')) === '暂无可用 Claude 分组', 'the empty group list shows its entry');
  await shot(page, 'no-claude-group-480');
  await context.close();
});

test('the loading entries show while the lists load', async () => {
  const { page, context } = await open(connected({ list_available_groups: { hold: true }, list_group_keys: { hold: true } }));
  await page.getByRole('heading', { name: ACCOUNT.email }).waitFor();
  assert.ok((await shown(page, '#key-group')) === '正在加载分组...', 'group list loading');
  assert.ok((await page.locator('.group-field').first().getAttribute('aria-busy')) === 'true', 'group field busy');
  await page.evaluate(() => window.__mock.release('list_available_groups', { value: [{ id: 11, name: 'A', platform: 'openai' }] }));
  await page.locator('#key-group:enabled').waitFor();
  assert.ok((await shown(page, '#key-group')) === '请选择分组', 'nothing chosen');
  await page.locator('#key-group').selectOption('11');
  await page.locator('#api-key').waitFor();
  assert.ok((await shown(page, '#api-key')) === '正在加载密钥...', 'key list loading');
  await page.evaluate(() => window.__mock.release('list_group_keys', { value: [] }));
  await page.locator('#api-key:enabled').waitFor();
  assert.ok((await shown(page, '#api-key')) === '创建“Nurelo”密钥', 'create entry');
  assert.ok(
    (await page.locator('#key-hint').textContent()) === '当前分组没有可用密钥，启动时将创建名为“Nurelo”的密钥。',
    'key hint',
  );
  await shot(page, 'no-keys-480');
  await context.close();
});
