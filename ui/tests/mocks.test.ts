// The page tests' mocked core answers only what the core could send: a
// mocked answer without a member of the command's result, or with one of
// another type, is refused and counted against the test.
import { describe, expect, it } from 'vitest';
import { invokeCommand } from '../src/bridge';
import type { EnableResult } from '../src/commands';
import { answerProblem, installBridge, listedKey, useCleanWorld } from './helpers';

useCleanWorld();

const ENABLED = { balance: 1, key: { id: 21, name: 'Nurelo', preview: '••••a101' }, key_created: false, launch_error: null };

describe('a mocked answer', () => {
  it.each([
    ['a whole result', 'enable_codex', { ...ENABLED, desktop_client: false }, ''],
    ['null where the result may be none', 'restore_session', null, ''],
    ['a figure JSON could not carry', 'list_group_keys', [{ ...listedKey(1, 'k', 'p'), quota: null }], ''],
    ['a member missing', 'enable_codex', ENABLED, 'enable_codex answers EnableResult, not {"balance":1,'],
    ['the member it misses named', 'enable_codex', ENABLED, '(desktop_client)'],
    ['a member of another type', 'get_client_config', { relay: 'yes', preview: null, model: null }, '(relay)'],
    ['a listed key without its figures', 'list_group_keys', [{ id: 1, name: 'k', preview: 'p' }], 'ListedKey[]'],
    ['an integer with a fraction', 'list_group_keys', [listedKey(1.5, 'k', 'p')], 'ListedKey[]'],
    ['a value for a command that answers null', 'logout', true, 'logout answers null, not true'],
  ])('%s', (_name, cmd, value, problem) => {
    if (problem) expect(answerProblem(cmd, value)).toContain(problem);
    else expect(answerProblem(cmd, value)).toBe('');
  });

  it('that the core could not send fails the call and is counted', async () => {
    // The cast stands for a mock that gets past the types.
    const bridge = installBridge({ enable_codex: ENABLED as EnableResult });
    const call = invokeCommand('enable_codex', { groupId: 11, keyId: null, model: 'gpt-6.1-sol' });
    await expect(call).rejects.toContain('(desktop_client)');
    expect(bridge.violations.splice(0)).toEqual([expect.stringContaining('(desktop_client)')]);
  });
});
