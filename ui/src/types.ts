// Records of the core as the page reads them: those of the command table
// come from commands.ts, made from it.

export type ClientTab = 'chatgpt' | 'claude';

import type { AvailableKey } from './commands';

export type {
  Account,
  AvailableGroup,
  AvailableKey,
  ClientConfig,
  ConfigureClaudeResult,
  ConnectionCheck,
  EnableResult,
  ResetLoginResult,
  RestoreClaudeResult,
  SavedCredentials,
} from './commands';

/**
 * A key as the page keeps it in its list: list_group_keys's entry (the key as
 * shown, then its limit, 0 or less meaning none, what it has spent and its
 * expiry), or a key the page did not list (one just created), which has no
 * figures.
 */
export interface ListedKey extends AvailableKey {
  quota?: number | null;
  quota_used?: number | null;
  expires_at?: string | null;
}

/** The remembered choice of one account on one client tab. */
export interface RememberedSelection {
  groupId: string;
  keyId: string;
  model: string;
}
