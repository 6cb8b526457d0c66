import type { JSX } from 'preact';
import { tabChange } from './state';
import type { Store } from './store';
import { tabOrder } from './tabs';
import type { ClientTab } from './types';

// The user's changes in the connected view: tab, group, key, model, reloads.

/** The tab a key moves to from the tab at `index`: the arrows go round, Home and End go to the ends. */
const TAB_KEYS: Record<string, (index: number) => number> = {
  ArrowLeft: (index) => (index + tabOrder.length - 1) % tabOrder.length,
  ArrowRight: (index) => (index + 1) % tabOrder.length,
  Home: () => 0,
  End: () => tabOrder.length - 1,
};

export function panelOperations({ latest, patch, remembered, rememberSelection }: Store) {
  const switchClient = (target: ClientTab) => {
    const now = latest();
    if (now.busy || target === now.clientTab) return;
    remembered.current = null;
    patch(tabChange(target));
  };

  const onTabKey = (event: JSX.TargetedKeyboardEvent<HTMLElement>) => {
    const now = latest();
    if (now.busy) return;
    const move = TAB_KEYS[event.key];
    if (!move) return;
    const target = tabOrder[move(tabOrder.findIndex((tab) => tab.id === now.clientTab))].id;
    event.preventDefault();
    switchClient(target);
    document.getElementById(`tab-${target}`)?.focus();
  };

  const chooseGroup = (groupId: string) => {
    const now = latest();
    if (groupId === now.selectedGroupId) return; // not a change: nothing to load again
    patch({ selectedGroupId: groupId, selectedKeyId: '', groupHint: '', errorMessage: '', statusMessage: '' });
    rememberSelection({ groupId, keyId: '', model: now.model });
  };

  const chooseKey = (keyId: string) => {
    const now = latest();
    patch({ selectedKeyId: keyId, keyHint: '' });
    rememberSelection({ groupId: now.selectedGroupId, keyId, model: now.model });
  };

  const chooseModel = (model: string) => {
    const now = latest();
    patch({ model });
    const stored = remembered.current;
    const keyId =
      now.selectedKeyId !== ''
        ? now.selectedKeyId
        : stored && stored.groupId === now.selectedGroupId
          ? stored.keyId
          : '';
    rememberSelection({ groupId: now.selectedGroupId, keyId, model });
  };

  const reloadGroups = () => patch((previous) => ({ groupReloadCount: previous.groupReloadCount + 1 }));
  const reloadKeys = () => patch((previous) => ({ keyReloadCount: previous.keyReloadCount + 1 }));

  return { switchClient, onTabKey, chooseGroup, chooseKey, chooseModel, reloadGroups, reloadKeys };
}
