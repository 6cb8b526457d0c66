import { defaultCodexModel, defaultModelFor } from './constants';
import type { Account, AvailableGroup, AvailableKey, ClientTab } from './types';

// The UI state of the page and the changes that several operations share.

/** The UI state, less the remembered selection, which does not redraw. */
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
  keys: AvailableKey[];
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
  clientConfigFailed: boolean;
  clientConfigReloadCount: number;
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
  model: defaultCodexModel,
  groupHint: '',
  keyHint: '',
  selectionWarning: '',
  restoring: true,
  rememberChecked: false,
  clientConfig: '',
  clientConfigFailed: false,
  clientConfigReloadCount: 0,
};

export type Patch = Partial<UiState> | ((previous: UiState) => Partial<UiState>);

/** A rejected command as the text to show: the core's message unchanged. */
export const asText = (reason: unknown): string => String(reason);

export const keysReadyIn = (st: UiState) =>
  st.selectedGroupId !== '' && st.keysLoadedFor === st.selectedGroupId && !st.keysLoading && st.keyError === '';

/** What the tab's texts call its main action. */
export const actionWordFor = (tab: ClientTab) => (tab === 'claude' ? '保存配置' : '启动');

/** After a sign-out: nothing of the account is left; e-mail, check box and tab stay. */
export const signedOutChange: Partial<UiState> = {
  account: null,
  passwordInput: '',
  statusMessage: '',
  errorMessage: '',
  groups: [],
  selectedGroupId: '',
  groupError: '',
  groupHint: '',
  groupsLoading: false,
  keys: [],
  selectedKeyId: '',
  keysLoadedFor: '',
  keyError: '',
  keyHint: '',
  selectionWarning: '',
  keysLoading: false,
  model: defaultCodexModel,
  clientConfig: '',
  clientConfigFailed: false,
};

/** A switch to another tab: the panel starts over for it. */
export const tabChange = (target: ClientTab): Partial<UiState> => ({
  clientTab: target,
  groups: [],
  selectedGroupId: '',
  keys: [],
  selectedKeyId: '',
  keysLoadedFor: '',
  groupsLoading: true,
  keysLoading: false,
  groupError: '',
  keyError: '',
  groupHint: '',
  keyHint: '',
  selectionWarning: '',
  statusMessage: '',
  errorMessage: '',
  model: defaultModelFor(target),
  clientConfig: '',
  clientConfigFailed: false,
});

/** After an action of the tab has ended: its client's files are read again. */
export const clientConfigReload = (previous: UiState): Partial<UiState> => ({
  clientConfigReloadCount: previous.clientConfigReloadCount + 1,
});
