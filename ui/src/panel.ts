import type { JSX } from 'preact';
import { tabChange } from './state';
import type { Store } from './store';
import type { ClientTab } from './types';

// The user's changes in the connected view: tab, group, key, model, reloads.

const TAB_KEYS: Record<string, (current: ClientTab) => ClientTab> = {
  ArrowLeft: (current) => (current === 'claude' ? 'chatgpt' : 'claude'),
  ArrowRight: (current) => (current === 'claude' ? 'chatgpt' : 'claude'),
  Home: () => 'chatgpt',
  End: () => 'claude',
};

export function panelOperations({ current, patch, remembered, rememberSelection }: Store) {
  const switchClient = (target: ClientTab) => {
    const st = current.current;
    if (st.busy || target === st.clientTab) return;
    remembered.current = null;
    patch(tabChange(target));
  };

  const onTabKey = (event: JSX.TargetedKeyboardEvent<HTMLElement>) => {
    const st = current.current;
    if (st.busy) return;
    const move = TAB_KEYS[event.key];
    if (!move) return;
    const target = move(st.clientTab);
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

  const reloadGroups = () => patch((previous) => ({ groupReloadCount: previous.groupReloadCount + 1 }));
  const reloadKeys = () => patch((previous) => ({ keyReloadCount: previous.keyReloadCount + 1 }));

  return { switchClient, onTabKey, chooseGroup, chooseKey, chooseModel, reloadGroups, reloadKeys };
}
