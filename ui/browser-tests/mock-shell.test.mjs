// The mocked shell answers only what the core could send: an answer of a
// scenario, or one released later, that lacks a member of the command's
// result or has one of another type fails the test that gave it.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { violations } from './mock-shell.mjs';
import { KEYS, connected, installMockShell, newContext, open, startBrowser, stopBrowser } from './support.mjs';

before(startBrowser);
after(stopBrowser);

test("a scenario's answer that the core could not send is refused before the page opens", async () => {
  const context = await newContext();
  const enabled = { balance: 1, key: { id: 21, name: 'Nurelo', preview: '••••8f2a' }, key_created: false, launch_error: null };
  const cases = [
    [{ enable_codex: { value: enabled } }, 'enable_codex: the answer (EnableResult) has no desktop_client'],
    [{ list_group_keys: { value: [{ ...KEYS[0], id: '21' }] } }, 'list_group_keys: the answer[0].id is "21", not integer'],
    [{ restore_session: { value: { email: 'dev@example.com' } } }, 'restore_session: the answer (Account) has no balance'],
    [{ logout: { value: true } }, 'logout: the answer is true, not null'],
  ];
  for (const [answers, problem] of cases) {
    await assert.rejects(installMockShell(context, connected(answers), {}), { message: `the scenario's answer to ${problem}` });
  }
  await assert.doesNotReject(installMockShell(context, connected({ enable_codex: { value: { ...enabled, desktop_client: false } } }), {}));
  await context.close();
});

test('an answer released later that the core could not send is a violation, and the page gets a failure', async () => {
  const { page, context } = await open(connected({ get_client_config: { hold: true } }));
  await page.waitForFunction(() => window.__mock.calls.some((call) => call.cmd === 'get_client_config'));
  await page.evaluate(() => window.__mock.release('get_client_config', { value: { relay: 'yes', preview: null, model: null } }));
  await page.locator('.client-config.error').waitFor();
  assert.deepEqual(violations.splice(0), ['get_client_config: the answer.relay is "yes", not boolean']);
  await context.close();
});
