import { fireEvent, screen, waitFor } from '@testing-library/preact';
import { describe, expect, it, vi } from 'vitest';
import {
  ACCOUNT,
  type Answers,
  CLAUDE_KEY,
  button,
  deferred,
  fail,
  chosenKeyChecked,
  keysShown,
  messageLine,
  record,
  renderApp,
  settle,
  signedIn,
  tab,
  useCleanWorld,
  configLine,
  GROUPS,
} from './helpers';
import type { RestoreClaudeResult } from '../src/commands';

useCleanWorld();

const KEYS = [{ id: 21, name: 'Claude Code', preview: '••••0107', quota: 0, quota_used: 1.25, expires_at: null }];
const CONFIRM_TEXT =
  '将移除 Claude Code 用户配置中的中转站设置，恢复保存配置之前的原设置（如原有的 API 密钥、网关或登录方式）。重新打开 CLI 后生效。是否继续？';
const ON_RELAY = { relay: true, preview: '••••0107', model: 'claude-sonnet-5' };
const RESTORE = '恢复原 Claude Code 配置';

async function onClaudeTab(answers: Answers = {}) {
  window.localStorage.setItem(CLAUDE_KEY, record('12', '21', 'claude-sonnet-5'));
  const bridge = signedIn({ list_available_groups: GROUPS, list_group_keys: KEYS, get_client_config: ON_RELAY, ...answers });
  renderApp();
  await screen.findByRole('heading', { name: ACCOUNT.email });
  fireEvent.click(tab('Claude Code'));
  await keysShown();
  await waitFor(() => expect(configLine()?.textContent).toBe('当前配置：中转站 · 密钥 ••••0107 · 模型 claude-sonnet-5'));
  await chosenKeyChecked(bridge);
  return bridge;
}

describe('restoring the Claude Code settings', () => {
  it('is a secondary button of the Claude Code tab only', async () => {
    await onClaudeTab();
    expect(button(RESTORE).className).toBe('secondary-button restore-button');
    fireEvent.click(tab('ChatGPT'));
    expect((await screen.findByRole('button', { name: '恢复原 ChatGPT 配置' })).className).toBe(
      'secondary-button restore-button',
    );
    expect(screen.queryByRole('button', { name: RESTORE })).toBeNull();
  });

  it('Cancel sends nothing and changes nothing', async () => {
    const confirm = vi.spyOn(window, 'confirm').mockReturnValue(false);
    const bridge = await onClaudeTab({ restore_claude: { outcome: 'restored' } });
    const before = bridge.calls.length;
    const message = messageLine().textContent;
    fireEvent.click(button(RESTORE));
    expect(confirm).toHaveBeenCalledWith(CONFIRM_TEXT);
    await settle();
    expect(bridge.calls.slice(before)).toEqual([]);
    expect(messageLine().textContent).toBe(message);
  });

  it.each([
    ['restored', '已恢复原 Claude Code 配置，请重新打开 CLI 后使用。'],
    ['cleared', '未找到保存的原配置，已移除中转站设置，Claude Code 将改用原有的登录方式。请重新打开 CLI 后使用。'],
    ['not_relay', 'Claude Code 当前未使用中转站，配置未更改。'],
  ])('OK sends restore_claude; outcome %s', async (outcome, text) => {
    vi.spyOn(window, 'confirm').mockReturnValue(true);
    const answer = deferred<RestoreClaudeResult>();
    const bridge = await onClaudeTab({ restore_claude: () => answer.promise });
    const reads = bridge.argsOf('get_client_config').length;
    fireEvent.click(button(RESTORE));
    expect(bridge.argsOf('restore_claude')).toEqual([{}]);
    await waitFor(() => expect(messageLine().textContent).toBe('正在恢复原 Claude Code 配置...'));
    expect(button(RESTORE).disabled).toBe(true);
    expect((document.querySelector('.enable-button') as HTMLButtonElement).disabled).toBe(true);

    bridge.answers.get_client_config = { relay: false, preview: null, model: null };
    answer.resolve({ outcome });
    await waitFor(() => expect(messageLine().textContent).toBe(text));
    expect(messageLine().classList.contains('error')).toBe(false);
    expect(button(RESTORE).disabled).toBe(false);
    // The 当前配置 line is read again.
    await waitFor(() => expect(configLine()?.textContent).toBe('当前配置：未使用中转站。'));
    expect(bridge.argsOf('get_client_config').slice(reads)).toEqual([{ platform: 'anthropic' }]);
  });

  it('a failure shows the core message in the error style and reads the files again', async () => {
    vi.spyOn(window, 'confirm').mockReturnValue(true);
    const bridge = await onClaudeTab({ restore_claude: fail('保存的原 Claude Code 配置已损坏，未作任何更改。') });
    const reads = bridge.argsOf('get_client_config').length;
    fireEvent.click(button(RESTORE));
    await waitFor(() => expect(messageLine().textContent).toBe('保存的原 Claude Code 配置已损坏，未作任何更改。'));
    expect(messageLine().classList.contains('error')).toBe(true);
    await waitFor(() => expect(bridge.argsOf('get_client_config').length).toBe(reads + 1));
  });
});
