// Records of the core as the page reads them: those of the command table
// come from commands.ts, made from it.

export type ClientTab = 'chatgpt' | 'claude';

export type {
  Account,
  AvailableGroup,
  AvailableKey,
  ClientConfig,
  ConfigureClaudeResult,
  EnableResult,
  ResetLoginResult,
  SavedCredentials,
} from './commands';

/** The remembered choice of one account on one client tab. */
export interface RememberedSelection {
  groupId: string;
  keyId: string;
  model: string;
}
