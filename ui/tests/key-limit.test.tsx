import { fireEvent, screen, waitFor } from '@testing-library/preact';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import sharedCases from '../../tests/fixtures/key-lines.json';
import { keyLimit } from '../src/key-limit';
import type { CommandResult } from '../src/commands';
import type { ListedKey } from '../src/types';
import {
  ACCOUNT,
  type Answers,
  CHATGPT_KEY,
  keysShown,
  record,
  renderApp,
  select,
  signedIn,
  useCleanWorld,
} from './helpers';

useCleanWorld();

// Noon UTC, so that every date below is the same day in any time zone the tests run in.
const NOW = Date.parse('2027-03-01T12:00:00Z');
const key = (figures: Partial<ListedKey>): ListedKey => ({ id: 1, name: 'k', preview: '••••0001', ...figures });

describe('the line of one key', () => {
  it.each<[string, Partial<ListedKey>, string | null, boolean]>([
    ['limited', { quota: 50, quota_used: 8.2, expires_at: null }, '已用 US$8.20 / 额度 US$50.00', false],
    ['unlimited', { quota: 0, quota_used: 12.75, expires_at: null }, '额度不限', false],
    ['nearly spent (less than 10 % left)', { quota: 10, quota_used: 9.01, expires_at: null }, '已用 US$9.01 / 额度 US$10.00', true],
    ['exactly 10 % left', { quota: 10, quota_used: 9, expires_at: null }, '已用 US$9.00 / 额度 US$10.00', false],
    ['expiring in 3 days', { quota: 0, quota_used: 0, expires_at: '2027-03-04T12:00:00+00:00' }, '额度不限 · 2027-03-04 到期', true],
    ['expiring in 8 days', { quota: 100, quota_used: 1, expires_at: '2027-03-09T12:00:00Z' }, '已用 US$1.00 / 额度 US$100.00 · 2027-03-09 到期', false],
    ['an expiry given with an offset', { quota: 0, quota_used: 0, expires_at: '2027-06-15T20:00:00.5+08:00' }, '额度不限 · 2027-06-15 到期', false],
    ['no expires_at member', { quota: 5, quota_used: 1 }, '已用 US$1.00 / 额度 US$5.00', false],
    ['a large limit in the money format', { quota: 1234.5, quota_used: 0 }, '已用 US$0.00 / 额度 US$1,234.50', false],
    ['negative limit', { quota: -5, quota_used: 2 }, '额度不限', false],
    ['NaN limit', { quota: Number.NaN, quota_used: 2 }, '额度不限', false],
    ['absurd limit', { quota: 1e300, quota_used: 2 }, '额度不限', false],
    ['null limit (a figure JSON could not carry)', { quota: null, quota_used: 2 }, '额度不限', false],
    ['negative spending', { quota: 10, quota_used: -3 }, '额度不限', false],
    ['absurd spending', { quota: 10, quota_used: 1e12 }, '额度不限', false],
    ['an expiry that is not a date', { quota: 0, quota_used: 0, expires_at: 'tomorrow' }, '额度不限', false],
    ['a day no month has', { quota: 0, quota_used: 0, expires_at: '2027-02-30T00:00:00Z' }, '额度不限', false],
    ['no offset', { quota: 0, quota_used: 0, expires_at: '2027-05-01T00:00:00' }, '额度不限', false],
    ['no figures at all (a key just created)', {}, null, false],
  ])('%s', (_, figures, text, warning) => {
    const line = keyLimit(key(figures), NOW);
    expect(line ? line.text : null).toBe(text);
    if (line) expect(line.warning).toBe(warning);
  });
});

// The table the core's own key lines are held to as well (tests/app/figures_test.cpp),
// in the time zone it names.
interface SharedLine {
  case: string;
  quota: number | string;
  quota_used: number | string;
  expires_at: string | null;
  now: string;
  text: string;
  warning: boolean;
}
const shared = sharedCases as unknown as { timeZone: string; keyLines: SharedLine[] };

describe('the line of one key: the cases the core shares', () => {
  beforeEach(() => {
    vi.stubEnv('TZ', shared.timeZone);
  });
  afterEach(() => vi.unstubAllEnvs());
  it.each(shared.keyLines.map((c) => [c.case, c] as const))('%s', (_, c) => {
    const line = keyLimit(
      key({ quota: Number(c.quota), quota_used: Number(c.quota_used), expires_at: c.expires_at }),
      Date.parse(c.now),
    );
    expect(line).toEqual({ text: c.text, warning: c.warning });
  });
});

describe('the line under the key list', () => {
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(NOW);
  });
  afterEach(() => vi.useRealTimers());

  const GROUPS = [{ id: 11, name: 'OpenAI', platform: 'openai' }];
  const KEYS = [
    { id: 21, name: 'Nurelo', preview: '••••a101', quota: 0, quota_used: 12.75, expires_at: null },
    { id: 22, name: '工作电脑', preview: '••••b102', quota: 50, quota_used: 48, expires_at: '2027-12-31T23:59:59+08:00' },
  ];
  const line = () => document.querySelector('.key-limit') as HTMLElement | null;

  async function ready(keys: CommandResult<'list_group_keys'>, answers: Answers = {}) {
    window.localStorage.setItem(CHATGPT_KEY, record('11', '21', 'gpt-6.1-sol'));
    const bridge = signedIn({ list_available_groups: GROUPS, list_group_keys: keys, ...answers });
    renderApp();
    await screen.findByRole('heading', { name: ACCOUNT.email });
    await keysShown();
    return bridge;
  }

  it('follows the selection, quiet or in the error style, right under the list', async () => {
    await ready(KEYS);
    expect(line()?.textContent).toBe('额度不限');
    expect(line()?.className).toBe('subtle key-limit');
    expect(select('api-key').nextElementSibling).toBe(line());

    fireEvent.change(select('api-key'), { target: { value: '22' } });
    await waitFor(() => expect(line()?.textContent).toBe('已用 US$48.00 / 额度 US$50.00 · 2027-12-31 到期'));
    expect(line()?.className).toBe('subtle key-limit error');
  });

  it('shows nothing for the key to be created', async () => {
    await ready([]);
    expect(select('api-key').value).toBe('create');
    expect(line()).toBeNull();
  });

  it('keeps the listed figures after the main action answered with the key', async () => {
    await ready(KEYS, {
      enable_codex: {
        balance: 1,
        key: { id: 22, name: '工作电脑', preview: '••••b102' },
        key_created: false,
        launch_error: null,
        desktop_client: true,
      },
    });
    fireEvent.change(select('api-key'), { target: { value: '22' } });
    fireEvent.click(screen.getByRole('button', { name: '启动ChatGPT' }));
    await screen.findByText('ChatGPT 已启动，已使用所选密钥。');
    expect(line()?.textContent).toBe('已用 US$48.00 / 额度 US$50.00 · 2027-12-31 到期');
  });
});
