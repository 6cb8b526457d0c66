import { useEffect, useRef } from 'preact/hooks';
import { formatBalance } from '../format';
import type { Operations } from '../operations';
import { keysReadyIn, type ClientConfigValues, type UiState } from '../state';
import { tabOrder, tabs, type TabDescriptor } from '../tabs';
import type { Account } from '../types';
import { GroupField, KeyField, ModelField } from './fields';

// The view of a signed-in account: balance, client tabs and the connection panel.

type ViewProps = { state: UiState; act: Operations };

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

// A value from the relay or a file among the page's words: isolated, cut at
// the width of its line, the whole of it in the tooltip.
const Value = ({ text }: { text: string }) => (
  <bdi class="value" title={text}>
    {text}
  </bdi>
);

const ConfigValues = ({ values }: { values: ClientConfigValues }) => (
  <>
    当前配置：中转站 · 密钥 <bdi class="value preview" title={values.preview}>{values.preview}</bdi>
    {values.model !== '' && (
      <>
        {' · 模型 '}
        <Value text={values.model} />
      </>
    )}
  </>
);

// After each action of the tab, the line that tells its outcome in the
// client's files is brought into view above the message line, where the
// window is tall enough for both: once the line shows what the files say
// after the action, as the new text may take another line.
function useConfigLineInView(line: { current: HTMLElement | null }, shownReload: number) {
  const shownFor = useRef(shownReload);
  useEffect(() => {
    if (shownReload === shownFor.current || !line.current) return;
    shownFor.current = shownReload;
    const element = line.current;
    element.scrollIntoView?.({ block: 'nearest' });
    const message = document.querySelector('.message');
    if (!message) return;
    const covered = element.getBoundingClientRect().bottom - message.getBoundingClientRect().top;
    if (covered > 0) window.scrollBy(0, covered + 8);
  }, [shownReload, line]);
}

function Tab({ state, act, tab }: ViewProps & { tab: TabDescriptor }) {
  const selected = state.clientTab === tab.id;
  return (
    <button
      type="button"
      role="tab"
      id={`tab-${tab.id}`}
      aria-selected={selected}
      aria-controls="connection-panel"
      tabIndex={selected ? 0 : -1}
      disabled={state.busy}
      onClick={() => act.switchClient(tab.id)}
    >
      {tab.title}
    </button>
  );
}

function ConnectionPanel({ state, act }: ViewProps) {
  const tab = tabs[state.clientTab];
  const configLine = useRef<HTMLParagraphElement>(null);
  useConfigLineInView(configLine, state.clientConfigShownReload);
  const actionDisabled =
    state.busy || state.groupsLoading || !keysReadyIn(state) || state.selectedKeyId === '' || state.model.trim() === '';
  return (
    <div id="connection-panel" role="tabpanel" aria-labelledby={`tab-${state.clientTab}`}>
      <GroupField state={state} act={act} />
      {state.selectedGroupId !== '' && <KeyField state={state} act={act} />}
      {state.selectedGroupId !== '' && <ModelField state={state} act={act} />}
      {state.selectionWarning && (
        <p class="subtle key-hint" role="alert">
          {state.selectionWarning}
        </p>
      )}
      <button type="button" class="primary-button enable-button" disabled={actionDisabled} onClick={act.applyConfiguration}>
        {state.busy ? '正在处理...' : tab.actionButton}
      </button>
      <p class="subtle configuration-note">{tab.actionNote}</p>
      {tab.resetsLogin && (
        <button type="button" class="secondary-button restore-button" disabled={state.busy} onClick={act.resetClientLogin}>
          恢复原 ChatGPT 配置
        </button>
      )}
      {tab.restoresClaude && (
        <button type="button" class="secondary-button restore-button" disabled={state.busy} onClick={act.restoreClaude}>
          恢复原 Claude Code 配置
        </button>
      )}
      {state.clientConfig && (
        <div class="client-config-line">
          <p ref={configLine} class={state.clientConfigFailed ? 'subtle client-config error' : 'subtle client-config'}>
            {state.clientConfigValues ? <ConfigValues values={state.clientConfigValues} /> : state.clientConfig}
          </p>
          <button type="button" class="quiet-button check-connection" disabled={state.busy} onClick={act.checkConnection}>
            检查连接
          </button>
        </div>
      )}
    </div>
  );
}

export const ConnectedView = ({ state, act, account }: ViewProps & { account: Account }) => (
  <section class="content connected-view" aria-labelledby="account-title">
    <span class="connection-chip">已连接</span>
    <h1 id="account-title" title={account.email}>
      <bdi>{breakableEmail(account.email)}</bdi>
    </h1>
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
      {tabOrder.map((tab) => (
        <Tab key={tab.id} state={state} act={act} tab={tab} />
      ))}
    </div>
    <ConnectionPanel state={state} act={act} />
  </section>
);
