import type { JSX } from 'preact';
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { invokeCommand, openExternal, serviceSiteUrl } from './bridge';
import { claudeModels, defaultCodexModel, defaultModelFor, modelsFor } from './constants';
import { formatBalance } from './format';
import { loadSelection, saveSelection } from './selection';
import type {
  Account,
  AvailableGroup,
  AvailableKey,
  ClientTab,
  ConfigureClaudeResult,
  EnableResult,
  RememberedSelection,
  ResetLoginResult,
  SavedCredentials,
} from './types';

// The one view of the page (Parts 4.1 to 4.5). Everything it draws is a
// function of the UI state below; the core is reached only through the
// commands of bridge.ts.

/** The UI state, less `rememberedSelection`, which does not redraw. */
export interface UiState {
  emailInput: string;
  passwordInput: string;
  account: Account | null;
  clientTab: ClientTab;
  busy: boolean;
  statusMessage: string;
  errorMessage: string;
  groups: AvailableGroup[];
  selectedGroupId: string;
  groupsLoading: boolean;
  groupError: string;
  groupReloadCount: number;
  keys: AvailableKey[];
  selectedKeyId: string;
  keysLoadedFor: string;
  keysLoading: boolean;
  keyError: string;
  keyReloadCount: number;
  model: string;
  groupHint: string;
  keyHint: string;
  selectionWarning: string;
  restoring: boolean;
  rememberChecked: boolean;
}

const initialState: UiState = {
  emailInput: '',
  passwordInput: '',
  account: null,
  clientTab: 'chatgpt',
  busy: false,
  statusMessage: '',
  errorMessage: '',
  groups: [],
  selectedGroupId: '',
  groupsLoading: false,
  groupError: '',
  groupReloadCount: 0,
  keys: [],
  selectedKeyId: '',
  keysLoadedFor: '',
  keysLoading: false,
  keyError: '',
  keyReloadCount: 0,
  model: defaultCodexModel,
  groupHint: '',
  keyHint: '',
  selectionWarning: '',
  restoring: true,
  rememberChecked: false,
};

const READ_WARNING = '无法读取上次选择，请重新选择分组、密钥和模型。';
const SAVE_WARNING = '本次选择可正常使用，但无法保存，下次打开时需要重新选择。';
const RESET_CONFIRM =
  '将关闭并重新打开 ChatGPT，清除客户端当前登录信息并恢复默认连接设置。客户端中正在进行的任务会中断，共用该登录缓存的 CLI/IDE 后续也需要重新登录。是否继续？';

type Patch = Partial<UiState> | ((previous: UiState) => Partial<UiState>);

const asText = (reason: unknown): string => String(reason);

const keysReadyIn = (st: UiState) =>
  st.selectedGroupId !== '' && st.keysLoadedFor === st.selectedGroupId && !st.keysLoading && st.keyError === '';

export function App() {
  // The state as last changed, read by every handler, so that two events of
  // one task (or an answer) never act on a state older than the last change;
  // and the state as drawn, which redraws the view whenever it changes.
  const current = useRef<UiState>(initialState);
  const [s, setDrawn] = useState<UiState>(initialState);
  const patch = (change: Patch) => {
    const previous = current.current;
    current.current = { ...previous, ...(typeof change === 'function' ? change(previous) : change) };
    setDrawn(current.current);
  };
  // In-memory copy of the remembered selection: changing it does not redraw.
  const remembered = useRef<RememberedSelection | null>(null);

  // Derived values, for this redraw.
  const accountEmail = s.account ? s.account.email : null;
  const isClaude = s.clientTab === 'claude';
  const platformFilter = isClaude ? 'anthropic' : 'openai';
  const platformLabel = isClaude ? 'Claude' : 'OpenAI';
  const defaultModel = defaultModelFor(s.clientTab);
  const keysReady = keysReadyIn(s);
  const actionWord = isClaude ? '保存配置' : '启动';

  /** `saveSelection` for the signed-in account and the current tab. */
  const rememberSelection = (selection: RememberedSelection) => {
    const { account, clientTab } = current.current;
    if (!account) return;
    remembered.current = selection;
    const stored = saveSelection(account.email, clientTab, selection);
    patch({ selectionWarning: stored ? '' : SAVE_WARNING });
  };

  // Start-up: both commands at once; their answers count only if both succeed.
  useEffect(() => {
    let alive = true;
    Promise.allSettled([
      invokeCommand<Account | null>('restore_session'),
      invokeCommand<SavedCredentials | null>('get_saved_credentials'),
    ]).then(([session, credentials]) => {
      if (!alive) return;
      const change: Partial<UiState> = { restoring: false };
      if (session.status === 'fulfilled' && credentials.status === 'fulfilled') {
        if (credentials.value) {
          change.emailInput = credentials.value.email;
          change.passwordInput = credentials.value.password;
          change.rememberChecked = true;
        }
        if (session.value) {
          change.account = session.value;
          change.statusMessage = '已恢复登录会话。';
        }
      }
      patch(change);
    });
    return () => {
      alive = false;
    };
  }, []);

  // Group list load: on a change of account, reload count or tab. A layout
  // effect, so that its loading state is drawn before the view is painted.
  useLayoutEffect(() => {
    if (accountEmail === null) return;
    let active = true;
    const tab = s.clientTab;
    remembered.current = null;
    let selectionWarning = '';
    try {
      remembered.current = loadSelection(accountEmail, tab);
    } catch {
      selectionWarning = READ_WARNING;
    }
    const stored = remembered.current;
    patch({
      groups: [],
      selectedGroupId: '',
      groupError: '',
      groupHint: '',
      selectionWarning,
      model: stored ? stored.model : defaultModel,
      groupsLoading: true,
    });
    invokeCommand<AvailableGroup[]>('list_available_groups').then(
      (list) => {
        if (!active) return;
        const groups = (Array.isArray(list) ? list : []).filter(
          (group) => typeof group?.platform === 'string' && group.platform.trim().toLowerCase() === platformFilter,
        );
        const change: Partial<UiState> = { groups, groupsLoading: false };
        if (groups.length === 0) {
          change.groupError = `当前账户没有可用的 ${platformLabel} 密钥分组，请先在中转站后台配置分组权限。`;
        }
        if (stored && stored.groupId !== '') {
          if (groups.some((group) => String(group.id) === stored.groupId)) {
            change.selectedGroupId = stored.groupId;
          } else {
            change.groupHint = '上次选择的分组已不可用，请重新选择分组。';
          }
        }
        patch(change);
      },
      (message) => {
        if (!active) return;
        patch({ groupError: asText(message), groupsLoading: false });
      },
    );
    return () => {
      active = false;
    };
  }, [accountEmail, s.groupReloadCount, s.clientTab]);

  // Key list load: on a change of account, group, reload count or tab.
  useLayoutEffect(() => {
    patch({ keys: [], selectedKeyId: '', keysLoadedFor: '', keyError: '', keyHint: '', keysLoading: false });
    const groupId = s.selectedGroupId;
    if (accountEmail === null || groupId === '') return;
    let active = true;
    const tab = s.clientTab;
    patch({ keysLoading: true });
    invokeCommand<AvailableKey[]>('list_group_keys', { groupId: Number(groupId) }).then(
      (list) => {
        if (!active) return;
        const keys = Array.isArray(list) ? list : [];
        const stored = remembered.current;
        const rememberedKey = stored && stored.groupId === groupId ? stored.keyId : '';
        const chosen =
          (rememberedKey !== '' ? keys.find((key) => String(key.id) === rememberedKey) : undefined) ??
          keys.find((key) => key.name === 'Nurelo') ??
          keys[0];
        const selectedKeyId = chosen ? String(chosen.id) : 'create';
        let keyHint = '';
        if (rememberedKey !== '' && rememberedKey !== 'create' && !keys.some((key) => String(key.id) === rememberedKey)) {
          keyHint =
            keys.length > 0
              ? '上次选择的密钥已不可用，已选择其他可用密钥，请确认。'
              : `上次选择的密钥已不可用，${actionWord}时将创建“Nurelo”密钥。`;
        }
        patch({ keys, keysLoadedFor: groupId, selectedKeyId, keyHint, keysLoading: false });
        rememberSelection({ groupId, keyId: selectedKeyId, model: stored ? stored.model : defaultModelFor(tab) });
      },
      (message) => {
        if (!active) return;
        patch({ keyError: asText(message), keysLoading: false });
      },
    );
    return () => {
      active = false;
    };
  }, [accountEmail, s.selectedGroupId, s.keyReloadCount, s.clientTab]);

  // ---- operations of the frame and the sign-in view ----

  const signOut = () => {
    invokeCommand('logout').then(
      () => {
        remembered.current = null;
        patch({
          account: null,
          passwordInput: '',
          statusMessage: '',
          errorMessage: '',
          groups: [],
          selectedGroupId: '',
          groupError: '',
          groupHint: '',
          groupsLoading: false,
          keys: [],
          selectedKeyId: '',
          keysLoadedFor: '',
          keyError: '',
          keyHint: '',
          selectionWarning: '',
          keysLoading: false,
          model: defaultCodexModel,
        });
      },
      () => {
        // Left to the implementer: a failed sign-out keeps everything and shows nothing.
      },
    );
  };

  const submitSignIn = async (event: Event) => {
    event.preventDefault();
    const st = current.current;
    if (st.busy) return;
    const email = st.emailInput.trim();
    if (email === '' || st.passwordInput === '') {
      patch({ errorMessage: '请输入邮箱和密码。' });
      return;
    }
    patch({ busy: true, errorMessage: '', statusMessage: '正在登录...' });
    try {
      const account = await invokeCommand<Account>('login', {
        email,
        password: st.passwordInput,
        rememberCredentials: st.rememberChecked,
      });
      patch({ account, passwordInput: '', statusMessage: '已连接到账户。' });
    } catch (message) {
      patch({ passwordInput: '', statusMessage: '', errorMessage: asText(message) });
    } finally {
      patch({ busy: false });
    }
  };

  const setRemember = (checked: boolean) => {
    patch({ rememberChecked: checked });
    if (!checked) {
      invokeCommand('forget_saved_credentials').catch((message) => patch({ errorMessage: asText(message) }));
    }
  };

  // ---- operations of the connected view ----

  const switchClient = (target: ClientTab) => {
    const st = current.current;
    if (st.busy || target === st.clientTab) return;
    remembered.current = null;
    patch({
      clientTab: target,
      groups: [],
      selectedGroupId: '',
      keys: [],
      selectedKeyId: '',
      keysLoadedFor: '',
      groupsLoading: true,
      keysLoading: false,
      groupError: '',
      keyError: '',
      groupHint: '',
      keyHint: '',
      selectionWarning: '',
      statusMessage: '',
      errorMessage: '',
      model: defaultModelFor(target),
    });
  };

  const onTabKey = (event: JSX.TargetedKeyboardEvent<HTMLElement>) => {
    const st = current.current;
    if (st.busy) return;
    const other: ClientTab = st.clientTab === 'claude' ? 'chatgpt' : 'claude';
    const target: ClientTab | null =
      event.key === 'ArrowLeft' || event.key === 'ArrowRight'
        ? other
        : event.key === 'Home'
          ? 'chatgpt'
          : event.key === 'End'
            ? 'claude'
            : null;
    if (!target) return;
    event.preventDefault();
    switchClient(target);
    document.getElementById(`tab-${target}`)?.focus();
  };

  const chooseGroup = (groupId: string) => {
    const st = current.current;
    if (groupId === st.selectedGroupId) return; // not a change: nothing to load again
    patch({ selectedGroupId: groupId, selectedKeyId: '', groupHint: '', errorMessage: '', statusMessage: '' });
    rememberSelection({ groupId, keyId: '', model: st.model });
  };

  const chooseKey = (keyId: string) => {
    const st = current.current;
    patch({ selectedKeyId: keyId, keyHint: '' });
    rememberSelection({ groupId: st.selectedGroupId, keyId, model: st.model });
  };

  const chooseModel = (model: string) => {
    const st = current.current;
    patch({ model });
    const stored = remembered.current;
    const keyId =
      st.selectedKeyId !== '' ? st.selectedKeyId : stored && stored.groupId === st.selectedGroupId ? stored.keyId : '';
    rememberSelection({ groupId: st.selectedGroupId, keyId, model });
  };

  const applyConfiguration = async () => {
    const st = current.current;
    if (st.busy || st.groupsLoading || !keysReadyIn(st)) return;
    const groupId = Number(st.selectedGroupId);
    if (!st.groups.some((group) => group.id === groupId)) {
      patch({ errorMessage: '请选择密钥分组。' });
      return;
    }
    const keyId = st.selectedKeyId === 'create' ? null : Number(st.selectedKeyId);
    if (keyId === null ? st.keys.length > 0 : !st.keys.some((key) => key.id === keyId)) {
      patch({ errorMessage: '请选择当前分组的 API 密钥。' });
      return;
    }
    const model = st.model.trim();
    const claude = st.clientTab === 'claude';
    if (claude && !claudeModels.includes(model)) {
      patch({ errorMessage: '请选择有效的 Claude 模型。' });
      return;
    }
    patch({
      busy: true,
      errorMessage: '',
      statusMessage: claude ? '正在保存 Claude Code 配置...' : '正在保存配置并重新启动 ChatGPT...',
    });
    try {
      const result = await invokeCommand<EnableResult | ConfigureClaudeResult>(
        claude ? 'configure_claude' : 'enable_codex',
        { groupId, keyId, model },
      );
      const key = result.key;
      const keyText = String(key.id);
      patch((previous) =>
        previous.account
          ? {
              account: { ...previous.account, balance: result.balance },
              keys: [...previous.keys.filter((entry) => entry.id !== key.id), key],
              selectedKeyId: keyText,
              keyHint: '',
              model,
            }
          : {},
      );
      rememberSelection({ groupId: current.current.selectedGroupId, keyId: keyText, model });
      if (claude) {
        patch({
          statusMessage: result.key_created
            ? 'Claude Code 配置已保存，已创建“Nurelo”密钥。请重新打开 CLI 后使用。'
            : 'Claude Code 配置已保存，请重新打开 CLI 后使用。',
        });
      } else {
        const launchError = (result as EnableResult).launch_error;
        if (typeof launchError === 'string' && launchError !== '') {
          patch({ statusMessage: '', errorMessage: `配置已保存，但客户端未能按新配置启动：${launchError}` });
        } else {
          patch({
            statusMessage: result.key_created ? 'ChatGPT 已启动，已创建“Nurelo”密钥。' : 'ChatGPT 已启动，已使用所选密钥。',
          });
        }
      }
    } catch (message) {
      patch({ statusMessage: '', errorMessage: asText(message) });
    } finally {
      patch({ busy: false });
    }
  };

  const resetClientLogin = async () => {
    if (current.current.busy) return;
    if (!window.confirm(RESET_CONFIRM)) return;
    patch({ busy: true, errorMessage: '', statusMessage: '正在重置 ChatGPT 登录状态...' });
    try {
      const result = await invokeCommand<ResetLoginResult>('reset_chatgpt_login');
      const launchError = result ? result.launch_error : null;
      if (typeof launchError === 'string' && launchError !== '') {
        patch({ statusMessage: '', errorMessage: `登录状态已重置，请手动打开 ChatGPT 重新登录：${launchError}` });
      } else {
        patch({ statusMessage: 'ChatGPT 登录状态已重置，客户端已重新打开，请重新登录。' });
      }
    } catch (message) {
      patch({ statusMessage: '', errorMessage: asText(message) });
    } finally {
      patch({ busy: false });
    }
  };

  const openRecharge = () => {
    const url = `${serviceSiteUrl()}/purchase`;
    openExternal(url).catch(() =>
      patch({ statusMessage: '', errorMessage: `无法打开默认浏览器，请手动访问 ${url} 充值。` }),
    );
  };

  // ---- the views ----

  const restoringView = () => (
    <section class="content login-view">
      <p class="eyebrow">NURELO CODEX</p>
      <h1>正在恢复登录...</h1>
      <p class="subtle">正在验证本机加密会话。</p>
    </section>
  );

  const signInView = () => (
    <section class="content login-view" aria-labelledby="login-title">
      <p class="eyebrow">NURELO CODEX</p>
      <h1 id="login-title">连接你的 Codex</h1>
      <p class="subtle">登录后选择密钥分组，一键配置本机 Codex。</p>
      <form class="form-stack" onSubmit={submitSignIn}>
        <label>
          <span>邮箱</span>
          <input
            type="email"
            autocomplete="username"
            value={s.emailInput}
            disabled={s.busy}
            onInput={(event) => patch({ emailInput: event.currentTarget.value })}
          />
        </label>
        <label>
          <span>密码</span>
          <input
            type="password"
            autocomplete="current-password"
            value={s.passwordInput}
            disabled={s.busy}
            onInput={(event) => patch({ passwordInput: event.currentTarget.value })}
          />
        </label>
        <label class="remember-option">
          <input
            type="checkbox"
            checked={s.rememberChecked}
            disabled={s.busy}
            onChange={(event) => setRemember(event.currentTarget.checked)}
          />
          <span>保存账号和密码</span>
        </label>
        <button type="submit" class="primary-button" disabled={s.busy}>
          {s.busy ? '正在连接...' : '登录'}
        </button>
      </form>
    </section>
  );

  // Each list marks its chosen entry with `selected` as well as the list's
  // value: a list whose only entry is disabled otherwise shows nothing.
  const groupField = () => (
    <div class="group-field" aria-busy={s.groupsLoading}>
      <label for="key-group">密钥分组</label>
      <select
        id="key-group"
        value={s.selectedGroupId}
        disabled={s.busy || s.groupsLoading || s.groups.length === 0}
        aria-describedby={s.groupError ? 'group-error' : undefined}
        onChange={(event) => chooseGroup(event.currentTarget.value)}
      >
        <option value="" disabled selected={s.selectedGroupId === ''}>
          {s.groupsLoading ? '正在加载分组...' : s.groups.length === 0 ? `暂无可用 ${platformLabel} 分组` : '请选择分组'}
        </option>
        {s.groups.map((group) => (
          <option key={group.id} value={String(group.id)} selected={String(group.id) === s.selectedGroupId}>
            {group.name}
          </option>
        ))}
      </select>
      {s.groupHint && (
        <p class="subtle key-hint" role="status">
          {s.groupHint}
        </p>
      )}
      {s.groupError && (
        <div class="group-feedback">
          <p id="group-error" role="alert">
            {s.groupError}
          </p>
          <button
            type="button"
            class="quiet-button"
            disabled={s.busy || s.groupsLoading}
            onClick={() => patch((previous) => ({ groupReloadCount: previous.groupReloadCount + 1 }))}
          >
            重新加载分组
          </button>
        </div>
      )}
    </div>
  );

  const keyField = () => {
    const noKeys = keysReady && s.keys.length === 0;
    return (
      <div class="group-field" aria-busy={s.keysLoading}>
        <div class="field-heading">
          <label for="api-key">API 密钥</label>
          {/* The accessible name starts with the words shown, so that it can be spoken. */}
          <button
            type="button"
            class="quiet-button refresh-keys"
            aria-label={s.keyError ? '重新加载密钥' : '刷新密钥'}
            disabled={s.busy || s.keysLoading}
            onClick={() => patch((previous) => ({ keyReloadCount: previous.keyReloadCount + 1 }))}
          >
            {s.keyError ? '重新加载' : '刷新'}
          </button>
        </div>
        <select
          id="api-key"
          value={s.selectedKeyId}
          disabled={s.busy || !keysReady}
          aria-describedby={s.keyError ? 'key-error' : noKeys ? 'key-hint' : undefined}
          onChange={(event) => chooseKey(event.currentTarget.value)}
        >
          {!keysReady && (
            <option value="" disabled selected>
              {s.keyError ? '密钥加载失败' : '正在加载密钥...'}
            </option>
          )}
          {noKeys && (
            <option value="create" selected={s.selectedKeyId === 'create'}>
              创建“Nurelo”密钥
            </option>
          )}
          {keysReady &&
            s.keys.map((key) => (
              <option key={key.id} value={String(key.id)} selected={String(key.id) === s.selectedKeyId}>
                {`${key.name || '未命名密钥'}（${key.preview}）`}
              </option>
            ))}
        </select>
        {s.keyError && (
          <div class="group-feedback">
            <p id="key-error" role="alert">
              {s.keyError}
            </p>
          </div>
        )}
        {s.keyHint && (
          <p class="subtle key-hint" role="status">
            {s.keyHint}
          </p>
        )}
        {noKeys && (
          <p id="key-hint" class="subtle key-hint">
            {`当前分组没有可用密钥，${actionWord}时将创建名为“Nurelo”的密钥。`}
          </p>
        )}
      </div>
    );
  };

  const modelField = () => (
    <div class="group-field">
      <label for="codex-model">模型</label>
      <select
        id="codex-model"
        value={s.model}
        disabled={s.busy}
        onChange={(event) => chooseModel(event.currentTarget.value)}
      >
        {modelsFor(s.clientTab).map((name) => (
          <option key={name} value={name} selected={name === s.model}>
            {name}
          </option>
        ))}
      </select>
    </div>
  );

  const tab = (value: ClientTab, text: string) => {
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
        onClick={() => switchClient(value)}
      >
        {text}
      </button>
    );
  };

  // A long address wraps after its "@" rather than before its last letter.
  const breakableEmail = (email: string) => {
    const at = email.indexOf('@');
    if (at < 0) return email;
    return (
      <>
        {email.slice(0, at + 1)}
        <wbr />
        {email.slice(at + 1)}
      </>
    );
  };

  const connectedView = (account: Account) => {
    const actionDisabled =
      s.busy || s.groupsLoading || !keysReady || s.selectedKeyId === '' || s.model.trim() === '';
    return (
      <section class="content connected-view" aria-labelledby="account-title">
        <span class="connection-chip">已连接</span>
        <h1 id="account-title">{breakableEmail(account.email)}</h1>
        <div class="balance-panel">
          <span class="balance-caption">API 账户余额</span>
          <div class="balance-amount">
            <strong>{formatBalance(account.balance)}</strong>
            <button type="button" class="recharge-button" onClick={openRecharge}>
              充值
            </button>
          </div>
        </div>
        <div class="client-tabs" role="tablist" aria-label="客户端配置" onKeyDown={onTabKey}>
          {tab('chatgpt', 'ChatGPT')}
          {tab('claude', 'Claude Code')}
        </div>
        <div id="connection-panel" role="tabpanel" aria-labelledby={`tab-${s.clientTab}`}>
          {groupField()}
          {s.selectedGroupId !== '' && keyField()}
          {s.selectedGroupId !== '' && modelField()}
          {s.selectionWarning && (
            <p class="subtle key-hint" role="alert">
              {s.selectionWarning}
            </p>
          )}
          <button type="button" class="primary-button enable-button" disabled={actionDisabled} onClick={applyConfiguration}>
            {s.busy ? '正在处理...' : isClaude ? '保存 Claude Code 配置' : '启动ChatGPT'}
          </button>
          <p class="subtle configuration-note">
            {isClaude
              ? '保存到 Claude Code 用户配置，重新打开 CLI 后生效。'
              : '保存配置后会重新启动 ChatGPT，正在进行的任务会中断。'}
          </p>
          {!isClaude && (
            <button type="button" class="secondary-button restore-button" disabled={s.busy} onClick={resetClientLogin}>
              恢复原 ChatGPT 配置
            </button>
          )}
        </div>
      </section>
    );
  };

  const message = s.errorMessage || s.statusMessage || serviceSiteUrl();

  return (
    <div class="shell">
      <header class="app-header">
        <div class="brand">
          <img class="brand-mark" src="/logo.jpg" alt="" />
          <span>Nurelo</span>
        </div>
        {s.account && (
          <button type="button" class="quiet-button sign-out" aria-label="退出登录" onClick={signOut}>
            退出
          </button>
        )}
      </header>
      <main class="view">
        {s.restoring ? restoringView() : s.account ? connectedView(s.account) : signInView()}
      </main>
      <p class={s.errorMessage ? 'message error' : 'message'} aria-live="polite">
        {message}
      </p>
    </div>
  );
}
