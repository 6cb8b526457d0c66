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

export const SignInView = ({ s, act }: { s: UiState; act: Operations }) => (
  <section class="content login-view" aria-labelledby="login-title">
    <p class="eyebrow">NURELO CODEX</p>
    <h1 id="login-title">连接你的 Codex</h1>
    <p class="subtle">登录后选择密钥分组，一键配置本机 Codex。</p>
    <form class="form-stack" onSubmit={act.submitSignIn}>
      <label>
        <span>邮箱</span>
        <input
          type="email"
          autocomplete="username"
          value={s.emailInput}
          disabled={s.busy}
          onInput={(event) => act.typeEmail(event.currentTarget.value)}
        />
      </label>
      <label>
        <span>密码</span>
        <input
          type="password"
          autocomplete="current-password"
          value={s.passwordInput}
          disabled={s.busy}
          onInput={(event) => act.typePassword(event.currentTarget.value)}
        />
      </label>
      <label class="remember-option">
        <input
          type="checkbox"
          checked={s.rememberChecked}
          disabled={s.busy}
          onChange={(event) => act.setRemember(event.currentTarget.checked)}
        />
        <span>保存账号和密码</span>
      </label>
      <button type="submit" class="primary-button" disabled={s.busy}>
        {s.busy ? '正在连接...' : '登录'}
      </button>
    </form>
  </section>
);
