import { useEffect } from 'preact/hooks';
import { installEventReceiver, onEvent } from './events';
import { signedOutChange } from './state';
import type { Store } from './store';

// The page's answers to what the core tells it unasked.

export const SESSION_ENDED = '登录会话已失效，请重新登录。';

export function useCoreEvents({ latest, patch, remembered }: Store) {
  useEffect(() => {
    installEventReceiver();
    // The balance changes where it is shown, and nothing else: the same
    // account keeps its lists, its choice and its messages. Another
    // account's figures, or none (a figure JSON could not carry), change
    // nothing.
    const stopAccount = onEvent('account', ({ email, balance }) => {
      const shown = latest().account;
      if (!shown || shown.email !== email || typeof balance !== 'number') return;
      patch({ account: { ...shown, balance } });
    });
    // Signed out by the core: the sign-in view, as after 退出, with why.
    const stopSession = onEvent('session_ended', () => {
      if (!latest().account) return;
      remembered.current = null;
      patch({ ...signedOutChange, errorMessage: SESSION_ENDED });
    });
    return () => {
      stopAccount();
      stopSession();
    };
  }, []);
}
