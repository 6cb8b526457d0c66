// Records of the core as the page reads them.

export type ClientTab = 'chatgpt' | 'claude';

export interface Account {
  email: string;
  balance: number;
}

export interface SavedCredentials {
  email: string;
  password: string;
}

export interface AvailableGroup {
  id: number;
  name: string;
  platform: string;
}

export interface AvailableKey {
  id: number;
  name: string;
  preview: string;
}

/**
 * An entry of list_group_keys: the key as shown, then its limit (0 or less:
 * none), what it has spent and its expiry. A key the page did not list (one
 * just created) has no figures.
 */
export interface ListedKey extends AvailableKey {
  quota?: number | null;
  quota_used?: number | null;
  expires_at?: string | null;
}

export interface EnableResult {
  balance: number;
  key: AvailableKey;
  key_created: boolean;
  launch_error: string | null;
}

export interface ConfigureClaudeResult {
  balance: number;
  key: AvailableKey;
  key_created: boolean;
}

/** What a client's own files say it is set to now. */
export interface ClientConfig {
  relay: boolean;
  preview: string | null;
  model: string | null;
}

/** What restore_claude did to Claude Code's settings.json. */
export interface RestoreClaudeResult {
  outcome: 'restored' | 'cleared' | 'not_relay';
}

export interface ResetLoginResult {
  launch_error: string | null;
}

/** The remembered choice of one account on one client tab. */
export interface RememberedSelection {
  groupId: string;
  keyId: string;
  model: string;
}
