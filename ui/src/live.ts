import { useEffect } from 'preact/hooks';
import { installEventReceiver, onEvent } from './events';
import { signedOutChange } from './state';
import type { Store } from './store';
import { tabs } from './tabs';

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
    // What a client's key has left: the figures of that key where the list
    // shows it (the key line under the list follows), and nothing else. A
    // key the relay has lost stays in the list until the list is loaded again.
    const stopKey = onEvent('client_key', ({ platform, key }) => {
      const now = latest();
      if (!now.account || !key || tabs[now.clientTab].platform !== platform) return;
      if (!now.keys.some((listed) => listed.id === key.id)) return;
      const { quota, quota_used, expires_at } = key;
      patch((state) => ({
        keys: state.keys.map((listed) => (listed.id === key.id ? { ...listed, quota, quota_used, expires_at } : listed)),
      }));
    });
    // A failure of the window's own (the panel's 登录时启动, its 充值).
    const stopShellError = onEvent('shell_error', (text) => patch({ statusMessage: '', errorMessage: text }));
    // Signed out by the core: the sign-in view, as after 退出, with why.
    const stopSession = onEvent('session_ended', () => {
      if (!latest().account) return;
      remembered.current = null;
      patch({ ...signedOutChange, errorMessage: SESSION_ENDED });
    });
    return () => {
      stopAccount();
      stopKey();
      stopShellError();
      stopSession();
    };
  }, []);
}
