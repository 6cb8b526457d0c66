import { tabs } from './tabs';
import type { Account, AvailableGroup, ClientTab, ListedKey } from './types';

// The UI state of the page and the changes that several operations share.

/** The UI state, less the remembered selection, which does not redraw. */
export interface ClientConfigValues {
  preview: string;
  model: string;
}

export interface UiState {
  emailInput: string;
  passwordInput: string;
  account: Account | null;
  clientTab: ClientTab;
  busy: boolean;
  statusMessage: string;
  errorMessage: string;
  groups: AvailableGroup[];
  selectedGroupId: string;
  groupsLoading: boolean;
  groupError: string;
  groupReloadCount: number;
  keys: ListedKey[];
  selectedKeyId: string;
  keysLoadedFor: string;
  keysLoading: boolean;
  keyError: string;
  keyReloadCount: number;
  model: string;
  groupHint: string;
  keyHint: string;
  selectionWarning: string;
  restoring: boolean;
  rememberChecked: boolean;
  /** The current tab's client as its files have it, or why they could not be read; empty until known. */
  clientConfig: string;
  /** The values in that line (from the client's files), shown isolated; none when it holds none. */
  clientConfigValues: ClientConfigValues | null;
  clientConfigFailed: boolean;
  clientConfigReloadCount: number;
  /** The reload whose answer the line shows: the line is brought into view once it has it. */
  clientConfigShownReload: number;
  /** The accepted models that the chosen key's group serves, by a check of that key; none until known or without a model list. */
  servedModels: ServedModels | null;
}

/** What a background check of one key found in the relay's model list. */
export interface ServedModels {
  keyId: string;
  models: string[];
}

export const initialState: UiState = {
  emailInput: '',
  passwordInput: '',
  account: null,
  clientTab: 'chatgpt',
  busy: false,
  statusMessage: '',
  errorMessage: '',
  groups: [],
  selectedGroupId: '',
  groupsLoading: false,
  groupError: '',
  groupReloadCount: 0,
  keys: [],
  selectedKeyId: '',
  keysLoadedFor: '',
  keysLoading: false,
  keyError: '',
  keyReloadCount: 0,
  model: tabs.chatgpt.defaultModel,
  groupHint: '',
  keyHint: '',
  selectionWarning: '',
  restoring: true,
  rememberChecked: false,
  clientConfig: '',
  clientConfigValues: null,
  clientConfigFailed: false,
  clientConfigReloadCount: 0,
  clientConfigShownReload: 0,
  servedModels: null,
};

export type Patch = Partial<UiState> | ((previous: UiState) => Partial<UiState>);

/** A rejected command as the text to show: the core's message unchanged. */
export const asText = (reason: unknown): string => String(reason);

export const keysReadyIn = (state: UiState) =>
  state.selectedGroupId !== '' &&
  state.keysLoadedFor === state.selectedGroupId &&
  !state.keysLoading &&
  state.keyError === '';

// The empty parts that the resets of the panel are built from.

/** No group list: none loaded, chosen, failed or hinted at. */
export const noGroups = {
  groups: [],
  selectedGroupId: '',
  groupError: '',
  groupHint: '',
  groupsLoading: false,
} satisfies Partial<UiState>;

/** No key list: none loaded, chosen, failed or hinted at. */
export const noKeys = {
  keys: [],
  selectedKeyId: '',
  keysLoadedFor: '',
  keyError: '',
  keyHint: '',
  keysLoading: false,
  servedModels: null,
} satisfies Partial<UiState>;

export const noMessages = { statusMessage: '', errorMessage: '' } satisfies Partial<UiState>;

export const noClientConfig = { clientConfig: '', clientConfigValues: null, clientConfigFailed: false } satisfies Partial<UiState>;

/** After a sign-out: nothing of the account is left; e-mail, check box and tab stay. */
export const signedOutChange: Partial<UiState> = {
  account: null,
  passwordInput: '',
  ...noMessages,
  ...noGroups,
  ...noKeys,
  selectionWarning: '',
  model: tabs.chatgpt.defaultModel,
  ...noClientConfig,
};

/** A switch to another tab: the panel starts over for it, its groups loading. */
export const tabChange = (target: ClientTab): Partial<UiState> => ({
  clientTab: target,
  ...noGroups,
  groupsLoading: true,
  ...noKeys,
  selectionWarning: '',
  ...noMessages,
  model: tabs[target].defaultModel,
  ...noClientConfig,
});

/** After an action of the tab has ended: its client's files are read again. */
export const clientConfigReload = (previous: UiState): Partial<UiState> => ({
  clientConfigReloadCount: previous.clientConfigReloadCount + 1,
});
