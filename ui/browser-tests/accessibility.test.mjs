// The accessibility audit: axe-core over every view and state of the page.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { audit } from './audit.mjs';
import {
  ACCOUNT, GROUPS, connected, open, readyOn, signedOut, ui, startBrowser, stopBrowser,
} from './support.mjs';

before(startBrowser);
after(stopBrowser);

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
  ['current configuration: the relay', async () => {
    const config = { relay: true, preview: '••••8f2a', model: 'gpt-6.1-sol' };
    const world = await readyOn('chatgpt', { answers: { get_client_config: { value: config } } });
    await world.page.getByText('当前配置：中转站 · 密钥 ••••8f2a · 模型 gpt-6.1-sol').waitFor();
    return world;
  }],
  ['current configuration unreadable', async () => {
    const world = await readyOn('chatgpt', { answers: { get_client_config: { error: '无法读取客户端当前配置。' } } });
    await world.page.locator('.client-config.error').waitFor();
    return world;
  }],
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

/** The findings that the page's fixed palette and texts cause, as ui/README.md lists them. */
function allowedFindings() {
  const readme = readFileSync(join(ui, 'README.md'), 'utf8');
  // A row that is not about contrast has "—" for the colours and the ratio.
  const cell = (text) => (text === '—' ? undefined : text);
  return [...readme.matchAll(/^\| ([a-z-]+) \| `([^`]+)` \| (#[0-9a-f]{6}|—) \| (#[0-9a-f]{6}|—) \| ([\d.]+|—) \|/gm)].map(
    ([, rule, target, fg, bg, ratio]) => ({ rule, target, fg: cell(fg), bg: cell(bg), ratio: cell(ratio) && Number(ratio) }),
  );
}

test('accessibility: every view and state passes axe-core, but for the listed findings', async () => {
  const allowed = allowedFindings();
  assert.ok(allowed.length > 0, 'the table of ui/README.md was read');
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
  assert.ok(unexpected.length === 0, `violations:\n    ${unexpected.join('\n    ')}`);
  const unseen = allowed.filter((entry) => !seen.has(entry));
  assert.ok(unseen.length === 0, `listed in ui/README.md but no longer found: ${JSON.stringify(unseen)}`);
});
