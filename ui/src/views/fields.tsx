import { modelsFor } from '../constants';
import type { Operations } from '../operations';
import { actionWordFor, keysReadyIn, type UiState } from '../state';

// The three fields of the connection panel: group, key and model.
// Each list marks its chosen entry with `selected` as well as the list's
// value: a list whose only entry is disabled otherwise shows nothing.

type FieldProps = { s: UiState; act: Operations };

export function GroupField({ s, act }: FieldProps) {
  const platformLabel = s.clientTab === 'claude' ? 'Claude' : 'OpenAI';
  return (
    <div class="group-field" aria-busy={s.groupsLoading}>
      <label for="key-group">密钥分组</label>
      <select
        id="key-group"
        value={s.selectedGroupId}
        disabled={s.busy || s.groupsLoading || s.groups.length === 0}
        aria-describedby={s.groupError ? 'group-error' : undefined}
        onChange={(event) => act.chooseGroup(event.currentTarget.value)}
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
          <button type="button" class="quiet-button" disabled={s.busy || s.groupsLoading} onClick={act.reloadGroups}>
            重新加载分组
          </button>
        </div>
      )}
    </div>
  );
}

export function KeyField({ s, act }: FieldProps) {
  const keysReady = keysReadyIn(s);
  const noKeys = keysReady && s.keys.length === 0;
  return (
    <div class="group-field" aria-busy={s.keysLoading}>
      <div class="field-heading">
        <label for="api-key">API 密钥</label>
        <button
          type="button"
          class="quiet-button refresh-keys"
          aria-label="重新加载密钥"
          disabled={s.busy || s.keysLoading}
          onClick={act.reloadKeys}
        >
          {s.keyError ? '重新加载' : '刷新'}
        </button>
      </div>
      <select
        id="api-key"
        value={s.selectedKeyId}
        disabled={s.busy || !keysReady}
        aria-describedby={s.keyError ? 'key-error' : noKeys ? 'key-hint' : undefined}
        onChange={(event) => act.chooseKey(event.currentTarget.value)}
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
          {`当前分组没有可用密钥，${actionWordFor(s.clientTab)}时将创建名为“Nurelo”的密钥。`}
        </p>
      )}
    </div>
  );
}

export const ModelField = ({ s, act }: FieldProps) => (
  <div class="group-field">
    <label for="codex-model">模型</label>
    <select id="codex-model" value={s.model} disabled={s.busy} onChange={(event) => act.chooseModel(event.currentTarget.value)}>
      {modelsFor(s.clientTab).map((name) => (
        <option key={name} value={name} selected={name === s.model}>
          {name}
        </option>
      ))}
    </select>
  </div>
);
