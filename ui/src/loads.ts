import { useEffect, useLayoutEffect } from 'preact/hooks';
import { invokeCommand } from './bridge';
import { servedBy } from './check';
import { loadSelection } from './selection';
import { asText, keysReadyIn, noGroups, noKeys, type ClientConfigValues, type UiState } from './state';
import type { Store } from './store';
import { tabs } from './tabs';
import type { AvailableKey, ClientConfig } from './types';

// The loads of the page: start-up once, and the group and key lists whenever
// what they depend on changes. An answer that arrives after its run was
// replaced (or the view torn down) changes nothing.

const READ_WARNING = '无法读取上次选择，请重新选择分组、密钥和模型。';

/** Start-up: both commands at once; their answers count only if both succeed. */
export function useStartup({ patch }: Store) {
  useEffect(() => {
    let alive = true;
    Promise.allSettled([
      invokeCommand('restore_session'),
      invokeCommand('get_saved_credentials'),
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
}

/**
 * The group list: on a change of account, reload count or tab. A layout
 * effect, so that its loading state is drawn before the view is painted.
 */
export function useGroupList({ patch, remembered }: Store, state: UiState) {
  const accountEmail = state.account ? state.account.email : null;
  useLayoutEffect(() => {
    if (accountEmail === null) return;
    let active = true;
    const tab = tabs[state.clientTab];
    remembered.current = null;
    let selectionWarning = '';
    try {
      remembered.current = loadSelection(accountEmail, tab.id);
    } catch {
      selectionWarning = READ_WARNING;
    }
    const stored = remembered.current;
    patch({
      ...noGroups,
      groupsLoading: true,
      selectionWarning,
      model: stored ? stored.model : tab.defaultModel,
    });
    invokeCommand('list_available_groups').then(
      (list) => {
        if (!active) return;
        const groups = (Array.isArray(list) ? list : []).filter(
          (group) => typeof group?.platform === 'string' && group.platform.trim().toLowerCase() === tab.platform,
        );
        const change: Partial<UiState> = { groups, groupsLoading: false };
        if (groups.length === 0) {
          change.groupError = `当前账户没有可用的 ${tab.platformLabel} 密钥分组，请先在中转站后台配置分组权限。`;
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
  }, [accountEmail, state.groupReloadCount, state.clientTab]);
}

/** The key to preselect: the remembered one if the group has it, else the first "Nurelo", else the first key; "create" for none. */
function preselectedKey(keys: AvailableKey[], rememberedKey: string): string {
  const chosen =
    (rememberedKey !== '' ? keys.find((key) => String(key.id) === rememberedKey) : undefined) ??
    keys.find((key) => key.name === 'Nurelo') ??
    keys[0];
  return chosen ? String(chosen.id) : 'create';
}

/** The key list: on a change of account, group, reload count or tab. */
export function useKeyList({ patch, remembered, rememberSelection }: Store, state: UiState) {
  const accountEmail = state.account ? state.account.email : null;
  useLayoutEffect(() => {
    patch(noKeys);
    const groupId = state.selectedGroupId;
    if (accountEmail === null || groupId === '') return;
    let active = true;
    const tab = tabs[state.clientTab];
    patch({ keysLoading: true });
    invokeCommand('list_group_keys', { groupId: Number(groupId) }).then(
      (list) => {
        if (!active) return;
        const keys = Array.isArray(list) ? list : [];
        const stored = remembered.current;
        const rememberedKey = stored && stored.groupId === groupId ? stored.keyId : '';
        const selectedKeyId = preselectedKey(keys, rememberedKey);
        let keyHint = '';
        if (rememberedKey !== '' && rememberedKey !== 'create' && !keys.some((key) => String(key.id) === rememberedKey)) {
          keyHint =
            keys.length > 0
              ? '上次选择的密钥已不可用，已选择其他可用密钥，请确认。'
              : `上次选择的密钥已不可用，${tab.actionWord}时将创建“Nurelo”密钥。`;
        }
        patch({ keys, keysLoadedFor: groupId, selectedKeyId, keyHint, keysLoading: false });
        rememberSelection({ groupId, keyId: selectedKeyId, model: stored ? stored.model : tab.defaultModel });
      },
      (message) => {
        if (!active) return;
        patch({ keyError: asText(message), keysLoading: false });
      },
    );
    return () => {
      active = false;
    };
  }, [accountEmail, state.selectedGroupId, state.keyReloadCount, state.clientTab]);
}

/** The line that tells what the client's files say: the relay with its key and model, or not the relay. */
export function clientConfigLine(config: ClientConfig | null): string {
  if (!config || config.relay !== true) return '当前配置：未使用中转站。';
  const model = typeof config.model === 'string' && config.model !== '' ? ` · 模型 ${config.model}` : '';
  return `当前配置：中转站 · 密钥 ${config.preview ?? ''}${model}`;
}

/** The values that line shows from the files, or none when it shows none. */
export function clientConfigValues(config: ClientConfig | null): ClientConfigValues | null {
  if (!config || config.relay !== true) return null;
  return { preview: config.preview ?? '', model: typeof config.model === 'string' ? config.model : '' };
}

/**
 * What the current tab's client is set to now: on a change of account or tab,
 * and after each action of the tab has ended (its reload count).
 */
export function useClientConfig({ patch }: Store, state: UiState) {
  const accountEmail = state.account ? state.account.email : null;
  useEffect(() => {
    if (accountEmail === null) return;
    let active = true;
    const { platform } = tabs[state.clientTab];
    const reload = state.clientConfigReloadCount;
    invokeCommand('get_client_config', { platform }).then(
      (config) => {
        if (active) {
          patch({
            clientConfig: clientConfigLine(config),
            clientConfigValues: clientConfigValues(config),
            clientConfigFailed: false,
            clientConfigShownReload: reload,
          });
        }
      },
      (message) => {
        if (active) patch({ clientConfig: asText(message), clientConfigValues: null, clientConfigFailed: true, clientConfigShownReload: reload });
      },
    );
    return () => {
      active = false;
    };
  }, [accountEmail, state.clientTab, state.clientConfigReloadCount]);
}

/**
 * Which accepted models the chosen key's group serves: a check of that key in
 * the background, whenever another key is chosen. It shows only as marks in
 * the model list; a relay without a model list, or a check that fails,
 * marks nothing.
 */
export function useServedModels({ patch }: Store, state: UiState) {
  const accountEmail = state.account ? state.account.email : null;
  const keyId = keysReadyIn(state) && /^[1-9][0-9]*$/.test(state.selectedKeyId) ? state.selectedKeyId : '';
  useEffect(() => {
    patch({ servedModels: null });
    if (accountEmail === null || keyId === '') return;
    let active = true;
    const { platform } = tabs[state.clientTab];
    invokeCommand('check_connection', { platform, keyId: Number(keyId) }).then(
      (result) => {
        if (!active) return;
        const models = servedBy(result);
        patch({ servedModels: models ? { keyId, models } : null });
      },
      () => {},
    );
    return () => {
      active = false;
    };
  }, [accountEmail, state.clientTab, keyId]);
}
