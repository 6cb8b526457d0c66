import type { Operations } from '../operations';
import { keysReadyIn, type UiState } from '../state';
import { isolated } from '../isolate';
import { tabs } from '../tabs';
import { KeyLimitLine } from './KeyLimit';
import type { AvailableKey } from '../types';

// The three fields of the connection panel: group, key and model.
// Each list marks its chosen entry with `selected` as well as the list's
// value: a list whose only entry is disabled otherwise shows nothing.

type FieldProps = { state: UiState; act: Operations };

// A list entry shows a name from the relay isolated, so that it cannot turn
// the words around it; a long one is cut at the list's width, and the list's
// tooltip holds the whole entry.
const unnamedKey = '未命名密钥';
const keyEntry = (key: AvailableKey) => `${isolated(key.name || unnamedKey)}（${isolated(key.preview)}）`;
const fullKeyEntry = (key: AvailableKey) => `${key.name || unnamedKey}（${key.preview}）`;

export function GroupField({ state, act }: FieldProps) {
  const { platformLabel } = tabs[state.clientTab];
  return (
    <div class="group-field" aria-busy={state.groupsLoading}>
      <label for="key-group">密钥分组</label>
      {/* One list per tab: WebKit remembers which entry last sent a change, and
          an entry of the other tab's list at the same place would send none. */}
      <select
        key={state.clientTab}
        id="key-group"
        value={state.selectedGroupId}
        disabled={state.busy || state.groupsLoading || state.groups.length === 0}
        aria-describedby={state.groupError ? 'group-error' : undefined}
        title={state.groups.find((group) => String(group.id) === state.selectedGroupId)?.name}
        onChange={(event) => act.chooseGroup(event.currentTarget.value)}
      >
        <option value="" disabled selected={state.selectedGroupId === ''}>
          {state.groupsLoading ? '正在加载分组...' : state.groups.length === 0 ? `暂无可用 ${platformLabel} 分组` : '请选择分组'}
        </option>
        {state.groups.map((group) => (
          <option key={group.id} value={String(group.id)} selected={String(group.id) === state.selectedGroupId}>
            {isolated(group.name)}
          </option>
        ))}
      </select>
      {state.groupHint && (
        <p class="subtle key-hint" role="status">
          {state.groupHint}
        </p>
      )}
      {state.groupError && (
        <div class="group-feedback">
          <p id="group-error" role="alert">
            {state.groupError}
          </p>
          <button type="button" class="quiet-button" disabled={state.busy || state.groupsLoading} onClick={act.reloadGroups}>
            重新加载分组
          </button>
        </div>
      )}
    </div>
  );
}

export function KeyField({ state, act }: FieldProps) {
  const keysReady = keysReadyIn(state);
  const noKeys = keysReady && state.keys.length === 0;
  const chosen = keysReady ? state.keys.find((key) => String(key.id) === state.selectedKeyId) : undefined;
  return (
    <div class="group-field" aria-busy={state.keysLoading}>
      <div class="field-heading">
        <label for="api-key">API 密钥</label>
        <button
          type="button"
          class="quiet-button refresh-keys"
          aria-label="重新加载密钥"
          disabled={state.busy || state.keysLoading}
          onClick={act.reloadKeys}
        >
          {state.keyError ? '重新加载' : '刷新'}
        </button>
      </div>
      <select
        id="api-key"
        value={state.selectedKeyId}
        disabled={state.busy || !keysReady}
        aria-describedby={state.keyError ? 'key-error' : noKeys ? 'key-hint' : undefined}
        title={chosen && fullKeyEntry(chosen)}
        onChange={(event) => act.chooseKey(event.currentTarget.value)}
      >
        {!keysReady && (
          <option value="" disabled selected>
            {state.keyError ? '密钥加载失败' : '正在加载密钥...'}
          </option>
        )}
        {noKeys && (
          <option value="create" selected={state.selectedKeyId === 'create'}>
            创建“Nurelo”密钥
          </option>
        )}
        {keysReady &&
          state.keys.map((key) => (
            <option key={key.id} value={String(key.id)} selected={String(key.id) === state.selectedKeyId}>
              {keyEntry(key)}
            </option>
          ))}
      </select>
      <KeyLimitLine state={state} />
      {state.keyError && (
        <div class="group-feedback">
          <p id="key-error" role="alert">
            {state.keyError}
          </p>
        </div>
      )}
      {state.keyHint && (
        <p class="subtle key-hint" role="status">
          {state.keyHint}
        </p>
      )}
      {noKeys && (
        <p id="key-hint" class="subtle key-hint">
          {`当前分组没有可用密钥，${tabs[state.clientTab].actionWord}时将创建名为“Nurelo”的密钥。`}
        </p>
      )}
    </div>
  );
}

/** The accepted models that the chosen key's group does not serve, by its check; none until known. */
function notServed(state: UiState): (name: string) => boolean {
  const served = state.servedModels;
  if (!served || served.keyId !== state.selectedKeyId) return () => false;
  return (name) => !served.models.includes(name);
}

export function ModelField({ state, act }: FieldProps) {
  const unserved = notServed(state);
  return (
    <div class="group-field">
      <label for="codex-model">模型</label>
      <select id="codex-model" value={state.model} disabled={state.busy} onChange={(event) => act.chooseModel(event.currentTarget.value)}>
        {tabs[state.clientTab].models.map((name) => (
          <option key={name} value={name} selected={name === state.model}>
            {unserved(name) ? `${name}（此分组不提供）` : name}
          </option>
        ))}
      </select>
    </div>
  );
}
