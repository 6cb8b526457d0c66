import { formatBalance } from '../format';
import type { Operations } from '../operations';
import { keysReadyIn, type UiState } from '../state';
import type { Account, ClientTab } from '../types';
import { GroupField, KeyField, ModelField } from './fields';

// The view of a signed-in account: balance, client tabs and the connection panel.

type ViewProps = { s: UiState; act: Operations };

// A long address wraps after its "@" rather than before its last letter.
function breakableEmail(email: string) {
  const at = email.indexOf('@');
  if (at < 0) return email;
  return (
    <>
      {email.slice(0, at + 1)}
      <wbr />
      {email.slice(at + 1)}
    </>
  );
}

function Tab({ s, act, value, text }: ViewProps & { value: ClientTab; text: string }) {
  const selected = s.clientTab === value;
  return (
    <button
      type="button"
      role="tab"
      id={`tab-${value}`}
      aria-selected={selected}
      aria-controls="connection-panel"
      tabIndex={selected ? 0 : -1}
      disabled={s.busy}
      onClick={() => act.switchClient(value)}
    >
      {text}
    </button>
  );
}

function ConnectionPanel({ s, act }: ViewProps) {
  const isClaude = s.clientTab === 'claude';
  const actionDisabled =
    s.busy || s.groupsLoading || !keysReadyIn(s) || s.selectedKeyId === '' || s.model.trim() === '';
  return (
    <div id="connection-panel" role="tabpanel" aria-labelledby={`tab-${s.clientTab}`}>
      <GroupField s={s} act={act} />
      {s.selectedGroupId !== '' && <KeyField s={s} act={act} />}
      {s.selectedGroupId !== '' && <ModelField s={s} act={act} />}
      {s.selectionWarning && (
        <p class="subtle key-hint" role="alert">
          {s.selectionWarning}
        </p>
      )}
      <button type="button" class="primary-button enable-button" disabled={actionDisabled} onClick={act.applyConfiguration}>
        {s.busy ? '正在处理...' : isClaude ? '保存 Claude Code 配置' : '启动ChatGPT'}
      </button>
      <p class="subtle configuration-note">
        {isClaude ? '保存到 Claude Code 用户配置，重新打开 CLI 后生效。' : '保存配置后会重新启动 ChatGPT，正在进行的任务会中断。'}
      </p>
      {!isClaude && (
        <button type="button" class="secondary-button restore-button" disabled={s.busy} onClick={act.resetClientLogin}>
          恢复原 ChatGPT 配置
        </button>
      )}
      {s.clientConfig && (
        <p class={s.clientConfigFailed ? 'subtle client-config error' : 'subtle client-config'}>{s.clientConfig}</p>
      )}
    </div>
  );
}

export const ConnectedView = ({ s, act, account }: ViewProps & { account: Account }) => (
  <section class="content connected-view" aria-labelledby="account-title">
    <span class="connection-chip">已连接</span>
    <h1 id="account-title">{breakableEmail(account.email)}</h1>
    <div class="balance-panel">
      <span class="balance-caption">API 账户余额</span>
      <div class="balance-amount">
        <strong>{formatBalance(account.balance)}</strong>
        <button type="button" class="recharge-button" onClick={act.openRecharge}>
          充值
        </button>
      </div>
    </div>
    <div class="client-tabs" role="tablist" aria-label="客户端配置" onKeyDown={act.onTabKey}>
      <Tab s={s} act={act} value="chatgpt" text="ChatGPT" />
      <Tab s={s} act={act} value="claude" text="Claude Code" />
    </div>
    <ConnectionPanel s={s} act={act} />
  </section>
);
