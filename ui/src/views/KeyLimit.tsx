import { keyLimit } from '../key-limit';
import { keysReadyIn, type UiState } from '../state';

/** Under the key list: what the chosen key has left; nothing for "create" or a key without figures. */
export function KeyLimitLine({ state }: { state: UiState }) {
  if (!keysReadyIn(state)) return null;
  const key = state.keys.find((entry) => String(entry.id) === state.selectedKeyId);
  const line = key ? keyLimit(key, Date.now()) : null;
  if (!line) return null;
  return <p class={line.warning ? 'subtle key-limit error' : 'subtle key-limit'}>{line.text}</p>;
}
