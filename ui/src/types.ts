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

export interface EnableResult {
  balance: number;
  key: AvailableKey;
  key_created: boolean;
  launch_error: string | null;
  /** False when no desktop app was found: the files are written for the Codex CLI and nothing was restarted. */
  desktop_client: boolean;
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

export interface ResetLoginResult {
  launch_error: string | null;
  /** False when no desktop app was found: the files are reset and nothing was stopped or started. */
  desktop_client: boolean;
}

/** The remembered choice of one account on one client tab. */
export interface RememberedSelection {
  groupId: string;
  keyId: string;
  model: string;
}
