import { tabs } from './tabs';
import type { ClientTab, RememberedSelection } from './types';

// The remembered selection of group, key and model per account and client tab,
// kept as JSON text in the web view's local storage.

const ID = /^[1-9][0-9]*$/;

/** "tandrel.selection.v1:" + the tab's prefix ("claude:" on the Claude Code tab) + the e-mail trimmed, lower case. */
export function selectionStorageKey(email: string, tab: ClientTab): string {
  return `tandrel.selection.v1:${tabs[tab].storagePrefix}${email.trim().toLowerCase()}`;
}

/** The parsing rules of a stored record; none for anything that is not an object or array. */
export function parseSelection(raw: string | null, tab: ClientTab): RememberedSelection | null {
  if (raw === null || raw === '') return null;
  let value: unknown;
  try {
    value = JSON.parse(raw);
  } catch {
    return null;
  }
  if (value === null || typeof value !== 'object') return null;
  const record = value as Record<string, unknown>;
  const groupId = typeof record.groupId === 'string' && ID.test(record.groupId) ? record.groupId : '';
  const keyId =
    typeof record.keyId === 'string' && (ID.test(record.keyId) || record.keyId === 'create') ? record.keyId : '';
  const { models, defaultModel } = tabs[tab];
  const model = typeof record.model === 'string' && models.includes(record.model) ? record.model : defaultModel;
  return { groupId, keyId, model };
}

/** Reads the record of an account and tab. Throws when the storage refuses the read. */
export function loadSelection(email: string, tab: ClientTab): RememberedSelection | null {
  return parseSelection(window.localStorage.getItem(selectionStorageKey(email, tab)), tab);
}

/** Writes the record of an account and tab; false when the storage refuses the write. */
export function saveSelection(email: string, tab: ClientTab, selection: RememberedSelection): boolean {
  const text = JSON.stringify({ groupId: selection.groupId, keyId: selection.keyId, model: selection.model });
  try {
    window.localStorage.setItem(selectionStorageKey(email, tab), text);
    return true;
  } catch {
    return false;
  }
}
