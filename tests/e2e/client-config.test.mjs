// The line under the ChatGPT tab's actions in the real window: what the Codex
// files say the client is set to, read again after each action.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { By } from 'selenium-webdriver';
import { makeWorld, messageIs, viewIs, screenshot, choose, listReady, press, repoPath } from './support/world.mjs';
import { configLineIs, confirmed, signIn } from './support/steps.mjs';
import { dialogsAnswerable } from './support/display.mjs';

const EMAIL = 'demo@nurelo.example';
const PASSWORD = 'nurelo-demo';
const seed = JSON.parse(readFileSync(repoPath('tools/relay-sim/demo-seed.json'), 'utf8'));
const seedKey = (id) => seed.keys.find((k) => k.id === id).key;

let world, d;

before(async () => {
  world = await makeWorld();
});

after(async () => {
  await d?.quit();
  world?.stop();
});

test('after 启动ChatGPT the line shows the relay and the chosen key; after the reset, not the relay', async () => {
  await world.startClient();
  d = await world.launch();
  await viewIs(d, '连接你的 Codex');
  await signIn(d, EMAIL, PASSWORD);
  await viewIs(d, EMAIL);
  // A fresh home: no Codex files yet.
  await configLineIs(d, '当前配置：未使用中转站。');
  assert.equal(await d.findElement(By.css('#connection-panel p.client-config')).getAttribute('class'), 'subtle client-config');

  await choose(d, 'key-group', '1');
  await listReady(d, 'api-key');
  await choose(d, 'api-key', '102');
  await choose(d, 'codex-model', 'gpt-6-astra');
  await press(d, 'button.enable-button');
  await messageIs(d, 'ChatGPT 已启动，已使用所选密钥。', { error: false });
  await configLineIs(d, `当前配置：中转站 · 密钥 ••••${seedKey(102).slice(-4)} · 模型 gpt-6-astra`);
  await screenshot(d, 'chatgpt-current-config.png');

  // The reset's dialog is answered with xdotool: X11 only.
  if (dialogsAnswerable) {
    await confirmed(d, 'button.restore-button', 'accept');
    await messageIs(d, 'ChatGPT 登录状态已重置，客户端已重新打开，请重新登录。', { error: false });
    await configLineIs(d, '当前配置：未使用中转站。');
  }
});
