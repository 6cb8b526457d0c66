import { screen, waitFor } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { eventReceiver } from '../src/commands';
import { deliverEvent, onEvent } from '../src/events';
import { SESSION_ENDED } from '../src/live';
import {
  ACCOUNT,
  CHATGPT_KEY,
  keysShown,
  messageLine,
  record,
  renderApp,
  settle,
  signedIn,
  useCleanWorld,
} from './helpers';

useCleanWorld();

const KEY = { id: 7, name: 'Nurelo', preview: '••••abcd', quota: 10, quota_used: 9.5, expires_at: null };
const json = (value: unknown) => JSON.stringify(value);

describe('the event dispatcher', () => {
  const stops: (() => void)[] = [];
  afterEach(() => stops.splice(0).forEach((stop) => stop()));
  const listen = () => {
    const heard = { account: vi.fn(), client_key: vi.fn(), session_ended: vi.fn() };
    for (const name of ['account', 'client_key', 'session_ended'] as const) stops.push(onEvent(name, heard[name]));
    return heard;
  };

  it('hands an event to the listeners of its name only, until they stop', () => {
    const heard = listen();
    const again = vi.fn();
    const stop = onEvent('account', again);
    deliverEvent('account', json(ACCOUNT));
    stop();
    deliverEvent('account', json({ email: 'x@y.z', balance: 1 }));
    deliverEvent('client_key', json({ platform: 'openai', key: KEY, usable: true }));
    deliverEvent('session_ended', 'null');
    expect(heard.account.mock.calls).toEqual([[ACCOUNT], [{ email: 'x@y.z', balance: 1 }]]);
    expect(again.mock.calls).toEqual([[ACCOUNT]]);
    expect(heard.client_key.mock.calls).toEqual([[{ platform: 'openai', key: KEY, usable: true }]]);
    expect(heard.session_ended.mock.calls).toEqual([[null]]);
  });

  it('passes what the table allows: a key that is gone, a figure JSON could not carry, members it does not name', () => {
    const heard = listen();
    deliverEvent('client_key', json({ platform: 'anthropic', key: null, usable: false }));
    deliverEvent('client_key', json({ platform: 'openai', key: { ...KEY, quota: null, expires_at: '2030-01-01T00:00:00Z' }, usable: true }));
    deliverEvent('account', json({ ...ACCOUNT, balance: null, plan: 'pro' }));
    expect(heard.client_key).toHaveBeenCalledTimes(2);
    expect(heard.account).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['a name of another case', 'Account', json(ACCOUNT)],
    ['a command', 'login', json(ACCOUNT)],
    ['an inherited name', 'toString', json(ACCOUNT)],
    ['the prototype', '__proto__', json(ACCOUNT)],
    ['a name that is no text', 5, json(ACCOUNT)],
    ['data that is no text', 'account', ACCOUNT],
    ['data that is no JSON', 'account', '{"email":'],
    ['data past the bound', 'account', json({ ...ACCOUNT, email: 'a'.repeat(70_000) })],
    ['a member missing', 'account', json({ email: ACCOUNT.email })],
    ['a member of another type', 'account', json({ email: ACCOUNT.email, balance: '1234.5' })],
    ['a list for a record', 'account', json([ACCOUNT])],
    ['null for a record', 'account', 'null'],
    ['an id with a fraction', 'client_key', json({ platform: 'openai', key: { ...KEY, id: 7.5 }, usable: true })],
    ['a nested record missing a member', 'client_key', json({ platform: 'openai', key: { id: 7 }, usable: true })],
    ['data where none is due', 'session_ended', json({ reason: 'x' })],
  ])('drops %s', (_, name, data) => {
    const heard = listen();
    deliverEvent(name, data);
    expect(heard.account).not.toHaveBeenCalled();
    expect(heard.client_key).not.toHaveBeenCalled();
    expect(heard.session_ended).not.toHaveBeenCalled();
  });

  it('a listener that fails keeps the others from nothing', () => {
    const after = vi.fn();
    stops.push(onEvent('session_ended', () => {
      throw new Error('broken');
    }));
    stops.push(onEvent('session_ended', after));
    expect(() => deliverEvent('session_ended', 'null')).not.toThrow();
    expect(after).toHaveBeenCalledTimes(1);
  });
});

// As the shell delivers: the page's receiver on window, with the data as JSON text.
const deliver = (name: string, data: unknown) =>
  (window as unknown as Record<string, (name: string, data: string) => void>)[eventReceiver](name, json(data));

const balanceShown = () => document.querySelector('.balance-amount strong')?.textContent;

describe('the page on the core’s events', () => {
  it('shows a new balance in place: nothing reloads and nothing else changes', async () => {
    const bridge = signedIn();
    const { container } = renderApp();
    await screen.findByRole('heading', { name: ACCOUNT.email });
    await settle();
    expect(balanceShown()).toBe('US$1,234.50');
    const before = container.innerHTML;
    const calls = bridge.calls.length;
    deliver('account', { ...ACCOUNT, balance: 98.76 });
    await waitFor(() => expect(balanceShown()).toBe('US$98.76'));
    await settle();
    expect(container.innerHTML).toBe(before.replace('US$1,234.50', 'US$98.76'));
    expect(bridge.calls.length).toBe(calls);
  });

  it.each([
    ['another account', { email: 'other@example.com', balance: 1 }],
    ['a balance JSON could not carry', { ...ACCOUNT, balance: null }],
  ])('keeps the balance for %s', async (_, account) => {
    signedIn();
    const { container } = renderApp();
    await screen.findByRole('heading', { name: ACCOUNT.email });
    await settle();
    const before = container.innerHTML;
    deliver('account', account);
    await settle();
    expect(container.innerHTML).toBe(before);
  });

  it('shows the sign-in view with why once the session has ended, and asks the core nothing', async () => {
    const bridge = signedIn();
    renderApp();
    await screen.findByRole('heading', { name: ACCOUNT.email });
    await settle();
    const calls = bridge.calls.length;
    deliver('session_ended', null);
    await screen.findByRole('heading', { name: '连接你的 Codex' });
    expect(messageLine().textContent).toBe(SESSION_ENDED);
    expect(messageLine().className).toBe('message error');
    expect(screen.queryByRole('button', { name: '退出登录' })).toBeNull();
    await settle();
    expect(bridge.calls.length).toBe(calls);
  });

  it('an account event while signed out signs nobody in', async () => {
    signedIn({ restore_session: null });
    renderApp();
    await screen.findByRole('heading', { name: '连接你的 Codex' });
    deliver('account', ACCOUNT);
    deliver('session_ended', null);
    await settle();
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('连接你的 Codex');
    expect(messageLine().textContent).not.toBe(SESSION_ENDED);
  });
});

describe('the page on a client’s key', () => {
  // Noon UTC: every date below is the same day in any time zone.
  const NOW = Date.parse('2027-03-01T12:00:00Z');
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(NOW);
  });
  afterEach(() => vi.useRealTimers());

  const GROUPS = [{ id: 11, name: 'OpenAI', platform: 'openai' }];
  const KEYS = [
    { id: 21, name: 'Nurelo', preview: '••••a101', quota: 0, quota_used: 12.75, expires_at: null },
    { id: 22, name: '工作电脑', preview: '••••b102', quota: 50, quota_used: 8.2, expires_at: '2027-12-31T12:00:00Z' },
  ];
  const line = () => document.querySelector('.key-limit') as HTMLElement | null;

  async function shown() {
    window.localStorage.setItem(CHATGPT_KEY, record('11', '22', 'gpt-6.1-sol'));
    const bridge = signedIn({ list_available_groups: GROUPS, list_group_keys: KEYS });
    const { container } = renderApp();
    await screen.findByRole('heading', { name: ACCOUNT.email });
    await keysShown();
    await settle();
    expect(line()?.textContent).toBe('已用 US$8.20 / 额度 US$50.00 · 2027-12-31 到期');
    return { bridge, container };
  }

  it('changes the line of the key the list shows in place, and nothing else', async () => {
    const { bridge, container } = await shown();
    // The chosen key's own background check has gone out before the event.
    await waitFor(() => expect(bridge.calls.some((c) => c.cmd === 'check_connection')).toBe(true));
    await settle();
    const before = container.innerHTML;
    const calls = bridge.calls.length;
    deliver('client_key', { platform: 'openai', key: { ...KEYS[1], quota_used: 47.5 }, usable: true });
    await waitFor(() => expect(line()?.textContent).toBe('已用 US$47.50 / 额度 US$50.00 · 2027-12-31 到期'));
    expect(line()?.className).toBe('subtle key-limit error');
    await settle();
    expect(container.innerHTML).toBe(
      before
        .replace('已用 US$8.20', '已用 US$47.50')
        .replace('class="subtle key-limit"', 'class="subtle key-limit error"'),
    );
    expect(bridge.calls.length).toBe(calls);
  });

  it.each([
    ['the other client’s key', { platform: 'anthropic', key: { ...KEYS[1], quota_used: 47.5 }, usable: true }],
    ['a key the list does not show', { platform: 'openai', key: { ...KEYS[1], id: 99, quota_used: 47.5 }, usable: true }],
    ['a key the relay has lost', { platform: 'openai', key: null, usable: false }],
  ])('changes nothing for %s', async (_, event) => {
    const { container } = await shown();
    const before = container.innerHTML;
    deliver('client_key', event);
    await settle();
    expect(container.innerHTML).toBe(before);
  });
});

describe('the page on a failure of the window’s own', () => {
  it('shows it in the message line, in the error style', async () => {
    signedIn();
    renderApp();
    await screen.findByRole('heading', { name: ACCOUNT.email });
    deliver('shell_error', '无法设置登录时启动：无法写入 /home/u/.config/autostart。');
    await waitFor(() => expect(messageLine().textContent).toBe('无法设置登录时启动：无法写入 /home/u/.config/autostart。'));
    expect(messageLine().className).toBe('message error');
  });
});
