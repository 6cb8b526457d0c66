import { invokeCommand, openExternal, serviceSiteUrl } from './bridge';
import { claudeModels } from './constants';
import { asText, clientConfigReload, keysReadyIn } from './state';
import type { Store } from './store';
import type { ConfigureClaudeResult, EnableResult, ResetLoginResult } from './types';

// The actions that change the machine: the main action of each tab, the login
// reset, and the recharge page.

const RESET_CONFIRM =
  '将关闭并重新打开 ChatGPT，清除客户端当前登录信息并恢复默认连接设置。客户端中正在进行的任务会中断，共用该登录缓存的 CLI/IDE 后续也需要重新登录。是否继续？';

const nonEmpty = (text: unknown): text is string => typeof text === 'string' && text !== '';

export function clientActions({ current, patch, rememberSelection }: Store) {
  /** The selection as the command takes it, or the message that says why it cannot be sent. */
  const checkedSelection = () => {
    const st = current.current;
    const groupId = Number(st.selectedGroupId);
    if (!st.groups.some((group) => group.id === groupId)) return '请选择密钥分组。';
    const keyId = st.selectedKeyId === 'create' ? null : Number(st.selectedKeyId);
    if (keyId === null ? st.keys.length > 0 : !st.keys.some((key) => key.id === keyId)) {
      return '请选择当前分组的 API 密钥。';
    }
    const model = st.model.trim();
    if (st.clientTab === 'claude' && !claudeModels.includes(model)) return '请选择有效的 Claude 模型。';
    return { groupId, keyId, model };
  };

  const applyConfiguration = async () => {
    const st = current.current;
    if (st.busy || st.groupsLoading || !keysReadyIn(st)) return;
    const selection = checkedSelection();
    if (typeof selection === 'string') {
      patch({ errorMessage: selection });
      return;
    }
    const claude = st.clientTab === 'claude';
    patch({
      busy: true,
      errorMessage: '',
      statusMessage: claude ? '正在保存 Claude Code 配置...' : '正在保存配置并重新启动 ChatGPT...',
    });
    try {
      const result = await invokeCommand<EnableResult | ConfigureClaudeResult>(
        claude ? 'configure_claude' : 'enable_codex',
        selection,
      );
      const { key } = result;
      const keyText = String(key.id);
      // The used key moves to the end of the list and stays chosen.
      patch((previous) =>
        previous.account
          ? {
              account: { ...previous.account, balance: result.balance },
              keys: [...previous.keys.filter((entry) => entry.id !== key.id), key],
              selectedKeyId: keyText,
              keyHint: '',
              model: selection.model,
            }
          : {},
      );
      rememberSelection({ groupId: current.current.selectedGroupId, keyId: keyText, model: selection.model });
      const launchError = claude ? null : (result as EnableResult).launch_error;
      if (claude) {
        patch({
          statusMessage: result.key_created
            ? 'Claude Code 配置已保存，已创建“Nurelo”密钥。请重新打开 CLI 后使用。'
            : 'Claude Code 配置已保存，请重新打开 CLI 后使用。',
        });
      } else if (nonEmpty(launchError)) {
        patch({ statusMessage: '', errorMessage: `配置已保存，但客户端未能按新配置启动：${launchError}` });
      } else {
        patch({
          statusMessage: result.key_created ? 'ChatGPT 已启动，已创建“Nurelo”密钥。' : 'ChatGPT 已启动，已使用所选密钥。',
        });
      }
    } catch (message) {
      patch({ statusMessage: '', errorMessage: asText(message) });
    } finally {
      patch((previous) => ({ busy: false, ...clientConfigReload(previous) }));
    }
  };

  const resetClientLogin = async () => {
    if (current.current.busy) return;
    if (!window.confirm(RESET_CONFIRM)) return;
    patch({ busy: true, errorMessage: '', statusMessage: '正在重置 ChatGPT 登录状态...' });
    try {
      const result = await invokeCommand<ResetLoginResult>('reset_chatgpt_login');
      const launchError = result ? result.launch_error : null;
      if (nonEmpty(launchError)) {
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

  const openRecharge = () => {
    const url = `${serviceSiteUrl()}/purchase`;
    openExternal(url).catch(() =>
      patch({ statusMessage: '', errorMessage: `无法打开默认浏览器，请手动访问 ${url} 充值。` }),
    );
  };

  return { applyConfiguration, resetClientLogin, openRecharge };
}
