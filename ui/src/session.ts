import { invokeCommand } from './bridge';
import { asText, signedOutChange } from './state';
import type { Store } from './store';

// Signing in and out, and the remember-credentials box.

export function sessionOperations({ latest, patch, remembered }: Store) {
  /** A failed sign-out keeps everything and shows nothing. */
  const signOut = () => {
    invokeCommand('logout').then(
      () => {
        remembered.current = null;
        patch(signedOutChange);
      },
      () => {},
    );
  };

  const submitSignIn = async (event: Event) => {
    event.preventDefault();
    const now = latest();
    if (now.busy) return;
    const email = now.emailInput.trim();
    if (email === '' || now.passwordInput === '') {
      patch({ errorMessage: '请输入邮箱和密码。' });
      return;
    }
    patch({ busy: true, errorMessage: '', statusMessage: '正在登录...' });
    try {
      const account = await invokeCommand('login', {
        email,
        password: now.passwordInput,
        rememberCredentials: now.rememberChecked,
      });
      patch({ account, passwordInput: '', statusMessage: '已连接到账户。' });
    } catch (message) {
      patch({ passwordInput: '', statusMessage: '', errorMessage: asText(message) });
    } finally {
      patch({ busy: false });
    }
  };

  /** Clearing the box forgets the stored credentials at once; ticking it waits for the next sign-in. */
  const setRemember = (checked: boolean) => {
    patch({ rememberChecked: checked });
    if (!checked) {
      invokeCommand('forget_saved_credentials').catch((message) => patch({ errorMessage: asText(message) }));
    }
  };

  const typeEmail = (emailInput: string) => patch({ emailInput });
  const typePassword = (passwordInput: string) => patch({ passwordInput });

  return { signOut, submitSignIn, setRemember, typeEmail, typePassword };
}
