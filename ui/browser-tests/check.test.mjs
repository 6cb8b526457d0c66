// 检查连接 and the marks of the model list in a real browser: where the
// action sits on the 当前配置 line, what the message line then says, and the
// list's entries as the browser draws them.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { box, calls, near, readyOn, shot, shown, startBrowser, stopBrowser, style } from './support.mjs';

before(startBrowser);
after(stopBrowser);

const ON_RELAY = { relay: true, preview: '••••8f2a', model: 'gpt-6-astra' };
const check = (outcome, extra = {}) => ({
  value: { outcome, status: null, latency_ms: null, model: null, model_served: null, served_models: [], proxy: null, ...extra },
});

test('检查连接 on the 当前配置 line: its answer on the message line, the marks in the model list', async () => {
  const { page, context, errors } = await readyOn('chatgpt', {
    answers: {
      get_client_config: { value: ON_RELAY },
      check_connection: check('ok', {
        status: 200, latency_ms: 120, model: 'gpt-6-astra', model_served: true,
        served_models: ['gpt-6.1-sol', 'gpt-6-sol', 'gpt-6-astra'],
      }),
    },
  });
  // The chosen key's check in the background marks what its group lacks.
  await page.locator('#codex-model option[value="gpt-5.6-sol"]', { hasText: '（此分组不提供）' }).waitFor({ state: 'attached' });
  const entries = await page.locator('#codex-model option').evaluateAll((options) => options.map((o) => [o.value, o.text]));
  assert.deepEqual(entries, [
    ['gpt-6.1-sol', 'gpt-6.1-sol'],
    ['gpt-6-sol', 'gpt-6-sol'],
    ['gpt-6-astra', 'gpt-6-astra'],
    ['gpt-5.6-sol', 'gpt-5.6-sol（此分组不提供）'],
    ['gpt-5.6-terra', 'gpt-5.6-terra（此分组不提供）'],
  ]);
  assert.equal(await shown(page, '#codex-model'), 'gpt-6.1-sol');
  assert.deepEqual((await calls(page, 'check_connection')).map((c) => c.args), [{ platform: 'openai', keyId: 21 }]);

  // The action follows the line (beside it, or centred under it when the
  // line takes the width), inside the panel, in the quiet buttons' small type.
  const action = page.getByRole('button', { name: '检查连接' });
  await action.scrollIntoViewIfNeeded();
  const [line, button, panel] = [await box(page, '.client-config'), await action.boundingBox(), await box(page, '#connection-panel')];
  assert.ok(button.x >= panel.x && button.x + button.width <= panel.x + panel.width + 0.5, 'inside the panel');
  assert.ok(button.y + button.height > line.y && button.y < line.y + line.height + 4, 'on the line or right under it');
  if (button.y >= line.y + line.height - 1) near(button.x + button.width / 2, panel.x + panel.width / 2, 'centred under the line', 1);
  assert.equal(await style(page, '.check-connection', 'fontSize'), '12px');

  await action.click();
  await page.locator('.message', { hasText: '连接正常：中转站在 120 毫秒内响应，并提供模型 gpt-6-astra。' }).waitFor();
  assert.equal(await page.locator('.message.error').count(), 0);
  assert.deepEqual((await calls(page, 'check_connection')).at(-1).args, { platform: 'openai' });
  await shot(page, 'check-ok-480');
  assert.deepEqual(errors, []);
  await context.close();
});

test('a refused key: the error style, and the list marks nothing', async () => {
  const { page, context } = await readyOn('chatgpt', {
    answers: { get_client_config: { value: ON_RELAY }, check_connection: check('key_refused', { status: 401, latency_ms: 4 }) },
  });
  await page.getByRole('button', { name: '检查连接' }).click();
  await page.locator('.message.error', { hasText: '中转站拒绝了当前密钥，请重新选择密钥后启动。' }).waitFor();
  const texts = await page.locator('#codex-model option').evaluateAll((options) => options.map((o) => o.text));
  assert.ok(texts.every((text) => !text.includes('（此分组不提供）')), `entries: ${texts}`);
  await shot(page, 'check-refused-480');
  await context.close();
});
