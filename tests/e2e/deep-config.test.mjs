// A config.toml nested far deeper than any real one, with a session stored:
// the window reads it at once on the ChatGPT tab. It must not crash; the
// line shows the read message, 启动ChatGPT refuses it, and the reset is the
// way back.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { By } from 'selenium-webdriver';
import { makeWorld, messageIs, viewIs, screenshot, choose, listReady, press, readText } from './support/world.mjs';
import { configLineIs, confirmed, signIn } from './support/steps.mjs';
import { dialogsAnswerable } from './support/display.mjs';

const EMAIL = 'demo@nurelo.example';
const PASSWORD = 'nurelo-demo';
const OWN_AUTH = '{"tokens":{"id_token":"mine"}}';
const DEEP = `${Array(40000).fill('a').join('.')} = 1\n`;

let world, d;

before(async () => {
  world = await makeWorld();
});

after(async () => {
  await d?.quit();
  world?.stop();
});

test('with a stored session and a 40,000-level config.toml the window stays up and the reset repairs it', async () => {
  await world.startClient();
  // A session stored by an earlier run.
  d = await world.launch();
  await viewIs(d, '连接你的 Codex');
  await signIn(d, EMAIL, PASSWORD);
  await viewIs(d, EMAIL);
  await d.quit();

  mkdirSync(world.codexDir, { recursive: true });
  writeFileSync(join(world.codexDir, 'config.toml'), DEEP);
  writeFileSync(join(world.codexDir, 'auth.json'), OWN_AUTH);

  d = await world.launch();
  await viewIs(d, EMAIL);
  await configLineIs(d, '无法读取客户端当前配置。');
  assert.equal(await d.findElement(By.css('#connection-panel p.client-config')).getAttribute('class'), 'subtle client-config error');
  // The read is the one that used to crash: the same window answers each
  // step below, 启动ChatGPT among them, which reads the file again.
  assert.equal(await d.getTitle(), 'Nurelo');
  await screenshot(d, 'deep-config-read.png');

  await choose(d, 'key-group', '1');
  await listReady(d, 'api-key');
  await choose(d, 'api-key', '102');
  await press(d, 'button.enable-button');
  await messageIs(d, 'Codex 配置不是有效的 TOML，请修复 config.toml 后重试。', { error: true });
  assert.equal(readText(join(world.codexDir, 'config.toml')), DEEP);
  assert.equal(readText(join(world.codexDir, 'auth.json')), OWN_AUTH);

  // The reset's dialog is answered by key, which only X11 lets a test do.
  if (!dialogsAnswerable) return;
  await confirmed(d, 'button.restore-button', 'accept');
  await messageIs(d, 'ChatGPT 登录状态已重置，客户端已重新打开，请重新登录。', { error: false });
  await configLineIs(d, '当前配置：未使用中转站。');
  assert.equal(readText(join(world.codexDir, 'config.toml')), 'cli_auth_credentials_store = "file"\n');
  assert.equal(readText(join(world.codexDir, 'auth.json')), null);
  const aside = readdirSync(world.codexDir).filter((n) => n.startsWith('config.toml.invalid-'));
  assert.equal(aside.length, 1);
  assert.equal(readText(join(world.codexDir, aside[0])), DEEP);
  await screenshot(d, 'deep-config-reset.png');
});
