import { fireEvent, screen, waitFor } from '@testing-library/preact';
import { describe, expect, it } from 'vitest';
import { invokeCommand, openExternal } from '../src/bridge';
import {
  ACCOUNT,
  type Answer,
  SITE,
  button,
  deferred,
  fail,
  installBridge,
  messageLine,
  renderApp,
  signedIn,
  useCleanWorld,
  listedKey,
} from './helpers';
import type { Account, SavedCredentials } from '../src/commands';

useCleanWorld();

const emailField = () => screen.getByLabelText('邮箱') as HTMLInputElement;
const passwordField = () => screen.getByLabelText('密码') as HTMLInputElement;
const rememberBox = () => screen.getByLabelText('保存账号和密码') as HTMLInputElement;

describe('start-up', () => {
  it('shows the restoring view until both commands have answered, sent at once with empty objects', async () => {
    const session = deferred<Account | null>();
    const credentials = deferred<SavedCredentials | null>();
    const bridge = installBridge({
      restore_session: () => session.promise,
      get_saved_credentials: () => credentials.promise,
    });
    renderApp();
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('正在恢复登录...');
    expect(screen.getByText('NURELO CODEX')).toBeTruthy();
    expect(screen.getByText('正在验证本机加密会话。')).toBeTruthy();
    expect(bridge.calls).toEqual([
      { cmd: 'restore_session', args: {} },
      { cmd: 'get_saved_credentials', args: {} },
    ]);
    session.resolve(null);
    await Promise.resolve();
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('正在恢复登录...');
    credentials.resolve(null);
    await screen.findByRole('heading', { name: '连接你的 Codex' });
  });

  it.each([
    {
      name: 'nothing stored',
      restore: null as Answer<'restore_session'>,
      credentials: null as Answer<'get_saved_credentials'>,
      view: '连接你的 Codex',
      email: '',
      password: '',
      remember: false,
      message: SITE,
    },
    {
      name: 'credentials stored, restore fails',
      restore: fail('会话已过期'),
      credentials: { email: 'a@b.cn', password: 'pw' },
      view: '连接你的 Codex',
      email: '',
      password: '',
      remember: false,
      message: SITE,
    },
    {
      name: 'restore succeeds, credentials read fails',
      restore: ACCOUNT,
      credentials: fail('钥匙串不可用'),
      view: '连接你的 Codex',
      email: '',
      password: '',
      remember: false,
      message: SITE,
    },
    {
      name: 'credentials stored, no session',
      restore: null,
      credentials: { email: 'a@b.cn', password: ' pw ' },
      view: '连接你的 Codex',
      email: 'a@b.cn',
      password: ' pw ',
      remember: true,
      message: SITE,
    },
  ])('$name: sign-in view', async ({ restore, credentials, view, email, password, remember, message }) => {
    installBridge({ restore_session: restore, get_saved_credentials: credentials });
    renderApp();
    await screen.findByRole('heading', { name: view });
    expect(emailField().value).toBe(email);
    expect(passwordField().value).toBe(password);
    expect(rememberBox().checked).toBe(remember);
    expect(messageLine().textContent).toBe(message);
    expect(messageLine().classList.contains('error')).toBe(false);
    expect(screen.queryByRole('button', { name: '退出登录' })).toBeNull();
  });

  it('session restored with credentials: connected view; sign-out keeps the e-mail and the box', async () => {
    const bridge = signedIn({ get_saved_credentials: { email: 'dev@example.com', password: 'secret' } });
    renderApp();
    await screen.findByRole('heading', { name: ACCOUNT.email });
    expect(messageLine().textContent).toBe('已恢复登录会话。');
    expect(screen.getByText('已连接')).toBeTruthy();

    fireEvent.click(button('退出登录'));
    await screen.findByRole('heading', { name: '连接你的 Codex' });
    expect(bridge.argsOf('logout')).toEqual([{}]);
    expect(emailField().value).toBe('dev@example.com');
    expect(passwordField().value).toBe('');
    expect(rememberBox().checked).toBe(true);
    expect(messageLine().textContent).toBe(SITE);
  });

  it('a failed sign-out keeps the connected view and shows nothing', async () => {
    signedIn({ logout: fail('钥匙串错误') });
    renderApp();
    await screen.findByRole('heading', { name: ACCOUNT.email });
    fireEvent.click(button('退出登录'));
    await new Promise((resolve) => setTimeout(resolve, 10));
    expect(screen.getByRole('heading', { name: ACCOUNT.email })).toBeTruthy();
    expect(messageLine().textContent).toBe('已恢复登录会话。');
    expect(messageLine().classList.contains('error')).toBe(false);
  });

  it('drops the start-up answers when the view is torn down first', async () => {
    const session = deferred<Account | null>();
    installBridge({ restore_session: () => session.promise, get_saved_credentials: null });
    const view = renderApp();
    view.unmount();
    session.resolve(ACCOUNT);
    await new Promise((resolve) => setTimeout(resolve, 10));
    expect(document.body.textContent).toBe('');
  });
});

describe('the frame', () => {
  it('has the brand with an empty alternative text and the polite message line', async () => {
    signedIn();
    renderApp();
    await screen.findByRole('heading', { name: ACCOUNT.email });
    const logo = document.querySelector('.brand img') as HTMLImageElement;
    expect(logo.getAttribute('src')).toBe('/logo.jpg');
    expect(logo.getAttribute('alt')).toBe('');
    expect(document.querySelector('.brand')?.textContent).toBe('Nurelo');
    expect(button('退出登录').textContent).toBe('退出');
    expect(messageLine().getAttribute('aria-live')).toBe('polite');
  });

  it.each([
    'plain text',
    '<b>not html</b> & "quotes" ‘curly’ “双引号”',
    '  leading and trailing spaces  ',
    'line one\nline two',
    'Error: looks like an error',
    '',
  ])('shows a core message verbatim, in the error style: %j', async (text) => {
    installBridge({ restore_session: null, get_saved_credentials: null, login: fail(text) });
    renderApp();
    await screen.findByRole('heading', { name: '连接你的 Codex' });
    fireEvent.input(screen.getByLabelText('邮箱'), { target: { value: 'a@b.cn' } });
    fireEvent.input(screen.getByLabelText('密码'), { target: { value: 'x' } });
    fireEvent.click(button('登录'));
    await waitFor(() => expect(button('登录').disabled).toBe(false));
    // An empty core message leaves nothing in errorMessage, so the line falls back.
    expect(messageLine().textContent).toBe(text === '' ? SITE : text);
    expect(messageLine().classList.contains('error')).toBe(text !== '');
  });
});

describe('invokeCommand and openExternal', () => {
  it.each([
    ['an Error', new Error('余额不足'), '余额不足'],
    ['a string', 'plain', 'plain'],
    ['an object with a message', { message: '对象' }, '对象'],
    ['a number', 42, '42'],
  ])('rejects with the core text as a plain string for %s', async (_name, reason, text) => {
    installBridge({ login: () => Promise.reject(reason) });
    const error = await invokeCommand('login', { email: 'a', password: '', rememberCredentials: false }).catch((e: unknown) => e);
    expect(error).toBe(text);
    expect(typeof error).toBe('string');
  });

  it('resolves with the JSON value, null for null, and sends {} without arguments', async () => {
    const keys = [listedKey(1, 'k', '••••0001')];
    const bridge = installBridge({ restore_session: null, list_group_keys: keys });
    expect(await invokeCommand('restore_session')).toBeNull();
    expect(await invokeCommand('list_group_keys', { groupId: 3 })).toEqual(keys);
    expect(bridge.calls).toEqual([
      { cmd: 'restore_session', args: {} },
      { cmd: 'list_group_keys', args: { groupId: 3 } },
    ]);
  });

  it('opens with the url key only and rejects when the shell refuses', async () => {
    const bridge = installBridge({});
    await openExternal(`${SITE}/purchase`);
    expect(bridge.calls).toEqual([{ cmd: 'openExternal', args: { url: `${SITE}/purchase` } }]);
    bridge.openResult = () => Promise.reject(new Error('not allowed'));
    await expect(openExternal(SITE)).rejects.toBe('not allowed');
  });

  it('rejects with a string when there is no bridge at all', async () => {
    await expect(invokeCommand('logout')).rejects.toBeTypeOf('string');
  });
});
