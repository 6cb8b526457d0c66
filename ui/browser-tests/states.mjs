// The page's states, reached through the mocked shell.

import { ACCOUNT, GROUPS, connected, open, readyOn, signedOut } from './support.mjs';

// Every view and state the page can show, each with the colours of its own
// (errors, busy, disabled lists, the chip, the selected tab): the
// accessibility audit and the dark style's test go through all of them.
export const pageStates = [
  ['restoring', async () => {
    const world = await open(signedOut({ restore_session: { hold: true } }));
    await world.page.getByRole('heading', { name: '正在恢复登录...' }).waitFor();
    return world;
  }],
  ['signin', async () => {
    const world = await open(signedOut());
    await world.page.getByRole('heading', { name: '连接你的 Codex' }).waitFor();
    await world.page.getByLabel('邮箱', { exact: true }).focus();
    return world;
  }],
  ['signin-refused', async () => {
    const world = await open(signedOut({ login: { error: '邮箱或密码错误。' } }));
    await world.page.getByLabel('邮箱', { exact: true }).fill('dev@example.com');
    await world.page.getByLabel('密码', { exact: true }).fill('wrong');
    await world.page.getByRole('button', { name: '登录' }).click();
    await world.page.locator('.message.error').waitFor();
    return world;
  }],
  ['signin-busy', async () => {
    const world = await open(signedOut({ login: { hold: true } }));
    await world.page.getByLabel('邮箱', { exact: true }).fill('dev@example.com');
    await world.page.getByLabel('密码', { exact: true }).fill('pw');
    await world.page.getByRole('button', { name: '登录' }).click();
    await world.page.getByRole('button', { name: '正在连接...' }).waitFor();
    return world;
  }],
  ['chatgpt-tab', () => readyOn('chatgpt')],
  ['claude-tab', () => readyOn('claude')],
  ['config-relay', async () => {
    const config = { relay: true, preview: '••••8f2a', model: 'gpt-6.1-sol' };
    const world = await readyOn('chatgpt', { answers: { get_client_config: { value: config } } });
    await world.page.getByText('当前配置：中转站 · 密钥 ••••8f2a · 模型 gpt-6.1-sol').waitFor();
    return world;
  }],
  ['config-unreadable', async () => {
    const world = await readyOn('chatgpt', { answers: { get_client_config: { error: '无法读取客户端当前配置。' } } });
    await world.page.locator('.client-config.error').waitFor();
    return world;
  }],
  ['check-refused', async () => {
    const refused = { outcome: 'key_refused', status: 401, latency_ms: 4, model: null, model_served: null, served_models: [], proxy: null };
    const world = await readyOn('chatgpt', { answers: { check_connection: { value: refused } } });
    await world.page.getByRole('button', { name: '检查连接' }).click();
    await world.page.locator('.message.error').waitFor();
    return world;
  }],
  ['models-marked', async () => {
    const served = { outcome: 'ok', status: 200, latency_ms: 4, model: null, model_served: null, served_models: ['gpt-6.1-sol'], proxy: null };
    const world = await readyOn('chatgpt', { answers: { check_connection: { value: served } } });
    await world.page.locator('#codex-model option', { hasText: '（此分组不提供）' }).first().waitFor({ state: 'attached' });
    return world;
  }],
  ['lists-loading', async () => {
    const world = await open(connected({ list_available_groups: { hold: true } }));
    await world.page.getByRole('heading', { name: ACCOUNT.email }).waitFor();
    return world;
  }],
  ['no-keys', async () => {
    const world = await open(connected({ list_group_keys: { value: [] } }), {
      storage: { 'tandrel.selection.v1:dev@example.com': JSON.stringify({ groupId: '11', keyId: '29', model: 'gpt-6-sol' }) },
    });
    await world.page.locator('#key-hint').waitFor();
    return world;
  }],
  ['key-list-failed', async () => {
    const world = await open(connected({ list_group_keys: { error: '读取密钥失败：中转站返回 502。' } }), {
      storage: { 'tandrel.selection.v1:dev@example.com': JSON.stringify({ groupId: '11', keyId: '', model: 'gpt-6-sol' }) },
    });
    await world.page.locator('#key-error').waitFor();
    return world;
  }],
  ['group-list-failed', async () => {
    const world = await open(connected({ list_available_groups: { error: '读取分组失败：网络不可用。' } }), {
      storage: { 'tandrel.selection.v1:dev@example.com': JSON.stringify({ groupId: '99', keyId: '', model: 'gpt-6-sol' }) },
    });
    await world.page.locator('#group-error').waitFor();
    return world;
  }],
  ['no-claude-group', async () => {
    const world = await open(connected({ list_available_groups: { value: [GROUPS[0]] } }));
    await world.page.getByRole('tab', { name: 'Claude Code' }).click();
    await world.page.getByRole('button', { name: '重新加载分组' }).waitFor();
    return world;
  }],
  ['busy', async () => {
    const world = await readyOn('chatgpt', { answers: { enable_codex: { hold: true } } });
    await world.page.locator('.enable-button').click();
    await world.page.getByRole('button', { name: '正在处理...' }).waitFor();
    return world;
  }],
];
