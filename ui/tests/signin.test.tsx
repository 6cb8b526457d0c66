import { fireEvent, screen, waitFor } from '@testing-library/preact';
import { describe, expect, it } from 'vitest';
import {
  ACCOUNT,
  type Answers,
  SITE,
  button,
  deferred,
  fail,
  installBridge,
  messageLine,
  renderApp,
  useCleanWorld,
} from './helpers';
import type { Account } from '../src/commands';

useCleanWorld();

const emailField = () => screen.getByLabelText('邮箱') as HTMLInputElement;
const passwordField = () => screen.getByLabelText('密码') as HTMLInputElement;
const rememberBox = () => screen.getByLabelText('保存账号和密码') as HTMLInputElement;

async function signInView(answers: Answers = {}) {
  const bridge = installBridge({ restore_session: null, get_saved_credentials: null, logout: null, ...answers });
  renderApp();
  await screen.findByRole('heading', { name: '连接你的 Codex' });
  return bridge;
}

function fill(email: string, password: string) {
  fireEvent.input(emailField(), { target: { value: email } });
  fireEvent.input(passwordField(), { target: { value: password } });
}

describe('the sign-in view', () => {
  it('has its texts, fields and attributes', async () => {
    await signInView();
    const section = document.querySelector('section.content.login-view')!;
    expect(section.getAttribute('aria-labelledby')).toBe('login-title');
    expect(screen.getByText('NURELO CODEX').className).toBe('eyebrow');
    expect(screen.getByText('登录后选择密钥分组，一键配置本机 Codex。').className).toBe('subtle');
    expect(emailField().type).toBe('email');
    expect(emailField().autocomplete).toBe('username');
    expect(passwordField().type).toBe('password');
    expect(passwordField().autocomplete).toBe('current-password');
    for (const field of [emailField(), passwordField()]) {
      expect(field.required).toBe(false);
      expect(field.placeholder).toBe('');
    }
    expect(rememberBox().closest('label')!.className).toBe('remember-option');
    const submit = button('登录');
    expect(submit.type).toBe('submit');
    expect(submit.className).toBe('primary-button');
    expect((submit.closest('form') as HTMLFormElement).noValidate).toBe(false);
  });

  it.each([
    { name: 'empty e-mail', email: '', password: 'pw' },
    { name: 'e-mail of spaces only', email: '   ', password: 'pw' },
    { name: 'empty password', email: 'a@b.cn', password: '' },
  ])('$name: "请输入邮箱和密码。" and nothing is sent', async ({ email, password }) => {
    const bridge = await signInView();
    fill(email, password);
    fireEvent.submit(emailField().form!);
    expect(messageLine().textContent).toBe('请输入邮箱和密码。');
    expect(messageLine().classList.contains('error')).toBe(true);
    expect(bridge.argsOf('login')).toEqual([]);
  });

  it.each([
    { name: 'trimmed e-mail, password of spaces sent as typed', email: '  dev@example.com \t', password: '   ', remember: false },
    { name: 'remember box ticked', email: 'dev@example.com', password: ' p w ', remember: true },
  ])('$name', async ({ email, password, remember }) => {
    const answer = deferred<Account>();
    const bridge = await signInView({ login: () => answer.promise, list_available_groups: [] });
    fill(email, password);
    if (remember) fireEvent.click(rememberBox());
    fireEvent.submit(emailField().form!);
    await waitFor(() => expect(button('正在连接...')).toBeTruthy());
    expect(bridge.argsOf('login')).toEqual([{ email: 'dev@example.com', password, rememberCredentials: remember }]);
    expect(messageLine().textContent).toBe('正在登录...');
    for (const control of [emailField(), passwordField(), rememberBox(), button('正在连接...')]) {
      expect(control.disabled).toBe(true);
    }
    answer.resolve(ACCOUNT);
    await screen.findByRole('heading', { name: ACCOUNT.email });
    expect(messageLine().textContent).toBe('已连接到账户。');
    fireEvent.click(button('退出登录'));
    await screen.findByRole('heading', { name: '连接你的 Codex' });
    // Sent trimmed; the field itself had kept what was typed (the e-mail input trims its own value).
    expect(passwordField().value).toBe('');
  });

  it('a refused sign-in keeps the e-mail, empties the password and shows the core message', async () => {
    const bridge = await signInView({ login: fail('邮箱或密码错误') });
    fill('dev@example.com', 'wrong');
    fireEvent.click(button('登录'));
    await waitFor(() => expect(messageLine().textContent).toBe('邮箱或密码错误'));
    expect(messageLine().classList.contains('error')).toBe(true);
    expect(emailField().value).toBe('dev@example.com');
    expect(passwordField().value).toBe('');
    expect(button('登录').disabled).toBe(false);
    expect(bridge.argsOf('login')).toHaveLength(1);
  });

  it('an empty-field error leaves the status as it was', async () => {
    const bridge = await signInView({ login: fail('x') });
    fill('a@b.cn', 'pw');
    fireEvent.submit(emailField().form!);
    await waitFor(() => expect(messageLine().textContent).toBe('x'));
    fill('', 'pw');
    fireEvent.submit(emailField().form!);
    expect(messageLine().textContent).toBe('请输入邮箱和密码。');
    expect(bridge.argsOf('login')).toHaveLength(1);
  });

  it("a malformed e-mail is stopped by the form's own validation", async () => {
    const bridge = await signInView({ login: ACCOUNT });
    fill('not-an-address', 'pw');
    expect(emailField().validity.typeMismatch).toBe(true);
    fireEvent.click(button('登录'));
    await new Promise((resolve) => setTimeout(resolve, 10));
    expect(bridge.argsOf('login')).toEqual([]);
    expect(messageLine().textContent).toBe(SITE);
  });
});

describe('the remember box', () => {
  it('cleared: sends forget_saved_credentials with {} at once, no busy, no progress', async () => {
    const bridge = await signInView({ get_saved_credentials: { email: 'a@b.cn', password: 'pw' }, forget_saved_credentials: null });
    expect(rememberBox().checked).toBe(true);
    fireEvent.click(rememberBox());
    expect(rememberBox().checked).toBe(false);
    expect(bridge.argsOf('forget_saved_credentials')).toEqual([{}]);
    expect(button('登录').disabled).toBe(false);
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(messageLine().textContent).toBe(SITE);
  });

  it('ticked: sends nothing', async () => {
    const bridge = await signInView();
    fireEvent.click(rememberBox());
    expect(rememberBox().checked).toBe(true);
    expect(bridge.calls.map((call) => call.cmd)).toEqual(['restore_session', 'get_saved_credentials']);
  });

  it('a failed forget shows the core message and the box stays clear', async () => {
    await signInView({
      get_saved_credentials: { email: 'a@b.cn', password: 'pw' },
      forget_saved_credentials: fail('钥匙串拒绝删除（-25293）'),
    });
    fireEvent.click(rememberBox());
    await waitFor(() => expect(messageLine().textContent).toBe('钥匙串拒绝删除（-25293）'));
    expect(messageLine().classList.contains('error')).toBe(true);
    expect(rememberBox().checked).toBe(false);
  });
});
