import type { Operations } from '../operations';
import type { UiState } from '../state';

// The two views without an account: the start-up restore and the sign-in form.

export const RestoringView = () => (
  <section class="content login-view">
    <p class="eyebrow">NURELO CODEX</p>
    <h1>正在恢复登录...</h1>
    <p class="subtle">正在验证本机加密会话。</p>
  </section>
);

type TextFieldProps = {
  caption: string;
  type: 'email' | 'password';
  autocomplete: string;
  value: string;
  busy: boolean;
  onText: (text: string) => void;
};

/** A caption above its field; every keystroke goes to `onText`. */
const TextField = ({ caption, type, autocomplete, value, busy, onText }: TextFieldProps) => (
  <label>
    <span>{caption}</span>
    <input
      type={type}
      autocomplete={autocomplete}
      value={value}
      disabled={busy}
      onInput={(event) => onText(event.currentTarget.value)}
    />
  </label>
);

export const SignInView = ({ state, act }: { state: UiState; act: Operations }) => (
  <section class="content login-view" aria-labelledby="login-title">
    <p class="eyebrow">NURELO CODEX</p>
    <h1 id="login-title">连接你的 Codex</h1>
    <p class="subtle">登录后选择密钥分组，一键配置本机 Codex。</p>
    <form class="form-stack" onSubmit={act.submitSignIn}>
      <TextField caption="邮箱" type="email" autocomplete="username" value={state.emailInput} busy={state.busy} onText={act.typeEmail} />
      <TextField
        caption="密码"
        type="password"
        autocomplete="current-password"
        value={state.passwordInput}
        busy={state.busy}
        onText={act.typePassword}
      />
      <label class="remember-option">
        <input
          type="checkbox"
          checked={state.rememberChecked}
          disabled={state.busy}
          onChange={(event) => act.setRemember(event.currentTarget.checked)}
        />
        <span>保存账号和密码</span>
      </label>
      <button type="submit" class="primary-button" disabled={state.busy}>
        {state.busy ? '正在连接...' : '登录'}
      </button>
    </form>
  </section>
);
