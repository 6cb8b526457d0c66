import { invokeCommand, openExternal, serviceSiteUrl } from './bridge';
import { checkMessage } from './check';
import { asText, clientConfigReload, keysReadyIn } from './state';
import type { Store } from './store';
import { tabs } from './tabs';

// The actions that change the machine: the main action of each tab, the login
// reset, and the recharge page; and the check of what the tab's client is
// set to, which changes nothing.

const RESET_CONFIRM =
  '将关闭并重新打开 ChatGPT，清除客户端当前登录信息并恢复默认连接设置。客户端中正在进行的任务会中断，共用该登录缓存的 CLI/IDE 后续也需要重新登录。是否继续？';

const RESTORE_CLAUDE_CONFIRM =
  '将移除 Claude Code 用户配置中的中转站设置，恢复保存配置之前的原设置（如原有的 API 密钥、网关或登录方式）。重新打开 CLI 后生效。是否继续？';

/** What restore_claude did, by its answer's `outcome`. */
type RestoreOutcome = 'restored' | 'cleared' | 'not_relay';

/** The message line after restore_claude, by what it did. */
const RESTORE_CLAUDE_OUTCOMES: Record<RestoreOutcome, string> = {
  restored: '已恢复原 Claude Code 配置，请重新打开 CLI 后使用。',
  cleared: '未找到保存的原配置，已移除中转站设置，Claude Code 将改用原有的登录方式。请重新打开 CLI 后使用。',
  not_relay: 'Claude Code 当前未使用中转站，配置未更改。',
};

const nonEmpty = (text: unknown): text is string => typeof text === 'string' && text !== '';

export function clientActions({ latest, patch, rememberSelection }: Store) {
  /** The selection as the command takes it, or the message that says why it cannot be sent. */
  const checkedSelection = () => {
    const now = latest();
    const groupId = Number(now.selectedGroupId);
    if (!now.groups.some((group) => group.id === groupId)) return '请选择密钥分组。';
    const keyId = now.selectedKeyId === 'create' ? null : Number(now.selectedKeyId);
    if (keyId === null ? now.keys.length > 0 : !now.keys.some((key) => key.id === keyId)) {
      return '请选择当前分组的 API 密钥。';
    }
    const model = now.model.trim();
    const { invalidModel, models } = tabs[now.clientTab];
    if (invalidModel !== null && !models.includes(model)) return invalidModel;
    return { groupId, keyId, model };
  };

  const applyConfiguration = async () => {
    const now = latest();
    if (now.busy || now.groupsLoading || !keysReadyIn(now)) return;
    const selection = checkedSelection();
    if (typeof selection === 'string') {
      patch({ errorMessage: selection });
      return;
    }
    const tab = tabs[now.clientTab];
    patch({ busy: true, errorMessage: '', statusMessage: tab.busyText });
    try {
      const result = await invokeCommand(tab.command, selection);
      const { key } = result;
      const keyText = String(key.id);
      // The used key moves to the end of the list and stays chosen.
      patch((previous) =>
        previous.account
          ? {
              account: { ...previous.account, balance: result.balance },
              // The answer's key has no figures; those of the listed entry stay.
              keys: [
                ...previous.keys.filter((entry) => entry.id !== key.id),
                { ...previous.keys.find((entry) => entry.id === key.id), ...key },
              ],
              selectedKeyId: keyText,
              keyHint: '',
              model: selection.model,
            }
          : {},
      );
      rememberSelection({ groupId: latest().selectedGroupId, keyId: keyText, model: selection.model });
      patch(tab.outcome(result));
    } catch (message) {
      patch({ statusMessage: '', errorMessage: asText(message) });
    } finally {
      patch((previous) => ({ busy: false, ...clientConfigReload(previous) }));
    }
  };

  const resetClientLogin = async () => {
    if (latest().busy) return;
    if (!window.confirm(RESET_CONFIRM)) return;
    patch({ busy: true, errorMessage: '', statusMessage: '正在重置 ChatGPT 登录状态...' });
    try {
      const result = await invokeCommand('reset_chatgpt_login');
      const launchError = result ? result.launch_error : null;
      if (result && result.desktop_client === false) {
        patch({ statusMessage: 'Codex 登录状态已重置。未检测到 ChatGPT 桌面客户端，Codex CLI 下次启动时需要重新登录。' });
      } else if (nonEmpty(launchError)) {
        patch({ statusMessage: '', errorMessage: `登录状态已重置，请手动打开 ChatGPT 重新登录：${launchError}` });
      } else {
        patch({ statusMessage: 'ChatGPT 登录状态已重置，客户端已重新打开，请重新登录。' });
      }
    } catch (message) {
      patch({ statusMessage: '', errorMessage: asText(message) });
    } finally {
      patch((previous) => ({ busy: false, ...clientConfigReload(previous) }));
    }
  };

  const restoreClaude = async () => {
    if (latest().busy) return;
    if (!window.confirm(RESTORE_CLAUDE_CONFIRM)) return;
    patch({ busy: true, errorMessage: '', statusMessage: '正在恢复原 Claude Code 配置...' });
    try {
      const result = await invokeCommand('restore_claude');
      const outcome = result ? result.outcome : null;
      const known = typeof outcome === 'string' && Object.prototype.hasOwnProperty.call(RESTORE_CLAUDE_OUTCOMES, outcome);
      patch({ statusMessage: known ? RESTORE_CLAUDE_OUTCOMES[outcome as RestoreOutcome] : '' });
    } catch (message) {
      patch({ statusMessage: '', errorMessage: asText(message) });
    } finally {
      patch((previous) => ({ busy: false, ...clientConfigReload(previous) }));
    }
  };

  /** Asks the relay as the tab's client would, with what its files say now. */
  const checkConnection = async () => {
    const now = latest();
    if (now.busy) return;
    const tab = tabs[now.clientTab];
    patch({ busy: true, errorMessage: '', statusMessage: '正在检查连接...' });
    try {
      patch(checkMessage(tab, await invokeCommand('check_connection', { platform: tab.platform })));
    } catch (message) {
      patch({ statusMessage: '', errorMessage: asText(message) });
    } finally {
      // The line shows what was checked: the files as they are now.
      patch((previous) => ({ busy: false, ...clientConfigReload(previous) }));
    }
  };

  const openRecharge = () => {
    const url = `${serviceSiteUrl()}/purchase`;
    openExternal(url).catch(() =>
      patch({ statusMessage: '', errorMessage: `无法打开默认浏览器，请手动访问 ${url} 充值。` }),
    );
  };

  return { applyConfiguration, resetClientLogin, restoreClaude, checkConnection, openRecharge };
}
