// The ChatGPT tab with no desktop app installed, as most Linux users have
// Codex (the CLI alone): 启动ChatGPT writes the Codex files for the CLI and
// says so, and the reset resets them, with nothing started.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { makeWorld, messageIs, viewIs, screenshot, listReady, choose, press, readText, repoPath } from './support/world.mjs';
import { confirmed, signIn } from './support/steps.mjs';
import { dialogsAnswerable } from './support/display.mjs';

const seed = JSON.parse(readFileSync(repoPath('tools/relay-sim/demo-seed.json'), 'utf8'));
let world, d;

before(async () => {
  world = await makeWorld({ client: false });
});

after(async () => {
  await d?.quit();
  world?.stop();
});

test('no desktop app: the configuration is saved for the Codex CLI, and the reset tells the CLI to sign in again', async () => {
  d = await world.launch();
  await viewIs(d, '连接你的 Codex');
  await signIn(d, 'demo@nurelo.example', 'nurelo-demo');
  await viewIs(d, 'demo@nurelo.example');

  await choose(d, 'key-group', '1');
  assert.equal((await listReady(d, 'api-key')).value, '101');
  await press(d, 'button.enable-button');
  await messageIs(d,
    'Codex 配置已保存，已使用所选密钥。未检测到 ChatGPT 桌面客户端，Codex CLI 下次启动时使用新配置。', { error: false });
  const key = seed.keys.find((k) => k.id === 101).key;
  assert.equal(readText(join(world.codexDir, 'auth.json')), `{\n  "OPENAI_API_KEY": ${JSON.stringify(key)}\n}`);
  await screenshot(d, 'chatgpt-cli-only.png');

  // The reset's dialog is answered by key, which only X11 lets a test do.
  if (!dialogsAnswerable) return;
  await confirmed(d, 'button.restore-button', 'accept');
  await messageIs(d, 'Codex 登录状态已重置。未检测到 ChatGPT 桌面客户端，Codex CLI 下次启动时需要重新登录。', { error: false });
  assert.equal(readText(join(world.codexDir, 'config.toml')), 'cli_auth_credentials_store = "file"\n');
  assert.equal(readText(join(world.codexDir, 'auth.json')), null);
  await screenshot(d, 'chatgpt-cli-only-reset.png');
});
