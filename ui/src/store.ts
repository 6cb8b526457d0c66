import { useRef, useState } from 'preact/hooks';
import type { MutableRef } from 'preact/hooks';
import { saveSelection } from './selection';
import { initialState, type Patch, type UiState } from './state';
import type { RememberedSelection } from './types';

const SAVE_WARNING = '本次选择可正常使用，但无法保存，下次打开时需要重新选择。';

/** The page's state as the operations reach it. */
export interface Store {
  /** The state as last changed: what every handler and answer reads. */
  latest(): UiState;
  patch(change: Patch): void;
  /** In-memory copy of the remembered selection; changing it does not redraw. */
  remembered: MutableRef<RememberedSelection | null>;
  /** `saveSelection` for the signed-in account and the current tab. */
  rememberSelection(selection: RememberedSelection): void;
}

/**
 * The state as drawn, and the store around it. Handlers read the state as last
 * changed, so that two events of one task (or an answer) never act on a state
 * older than the last change; every change redraws the view.
 */
export function useStore(): [UiState, Store] {
  const last = useRef<UiState>(initialState);
  const remembered = useRef<RememberedSelection | null>(null);
  const [drawn, setDrawn] = useState<UiState>(initialState);
  const store = useRef<Store | null>(null);
  if (!store.current) {
    const latest = () => last.current;
    const patch = (change: Patch) => {
      const previous = last.current;
      last.current = { ...previous, ...(typeof change === 'function' ? change(previous) : change) };
      setDrawn(last.current);
    };
    const rememberSelection = (selection: RememberedSelection) => {
      const { account, clientTab } = latest();
      if (!account) return;
      remembered.current = selection;
      const stored = saveSelection(account.email, clientTab, selection);
      patch({ selectionWarning: stored ? '' : SAVE_WARNING });
    };
    store.current = { latest, patch, remembered, rememberSelection };
  }
  return [drawn, store.current];
}
