// The way back for Claude Code in the real window, through the real keyring:
// saving keeps the user's own settings aside, "恢复原 Claude Code 配置" puts
// them back; and the line under the key list tells what a key has left.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { By } from 'selenium-webdriver';
import {
  makeWorld, messageIs, messageLine, viewIs, screenshot, choose, listReady, readText, repoPath, findSecrets, filesUnder, press,
} from './support/world.mjs';
import { confirmed, signIn, textIs } from './support/steps.mjs';
import { x11Only } from './support/display.mjs';

const EMAIL = 'demo@nurelo.example';
const PASSWORD = 'nurelo-demo';
const seed = JSON.parse(readFileSync(repoPath('tools/relay-sim/demo-seed.json'), 'utf8'));
const seedKey = (id) => seed.keys.find((k) => k.id === id).key;
const OWN_KEY = 'sk-ant-own-0123456789abcdef';

let world, d;

before(async () => {
  world = await makeWorld();
});

after(async () => {
  await d?.quit();
  world?.stop();
});

test('the key line follows the chosen key', async () => {
  d = await world.launch();
  await viewIs(d, '连接你的 Codex');
  await signIn(d, EMAIL, PASSWORD);
  await viewIs(d, EMAIL);
  await choose(d, 'key-group', '1');
  await listReady(d, 'api-key');
  await textIs(d, 'p.key-limit', '额度不限');
  await choose(d, 'api-key', '102');
  // 2099-12-31T23:59:59+08:00, in the window's time zone (UTC here).
  await textIs(d, 'p.key-limit', '已用 US$8.20 / 额度 US$50.00 · 2099-12-31 到期');
  assert.equal(await d.findElement(By.css('p.key-limit')).getAttribute('class'), 'subtle key-limit');
  await screenshot(d, 'chatgpt-key-limit.png');
});

test('"恢复原 Claude Code 配置": Cancel changes nothing, OK puts the own settings back',
  x11Only('the dialog is answered with xdotool'), async () => {
  const settings = join(world.claudeDir, 'settings.json');
  mkdirSync(world.claudeDir, { recursive: true });
  writeFileSync(settings, `{"env": {"ANTHROPIC_API_KEY": "${OWN_KEY}", "MY_VAR": "1"}, "model": "opus", "theme": "dark"}\n`);

  await press(d, '#tab-claude');
  // The Claude Code tab's own group (choose waits until the list offers it),
  // at the same place in the list as the group chosen on the ChatGPT tab:
  // the choice must still count.
  await choose(d, 'key-group', '3');
  await listReady(d, 'api-key');
  await textIs(d, 'p.key-limit', '额度不限');
  await press(d, 'button.enable-button');
  await messageIs(d, 'Claude Code 配置已保存，请重新打开 CLI 后使用。', { error: false });
  await textIs(d, 'p.client-config', '当前配置：中转站 · 密钥 ••••0107 · 模型 claude-sonnet-5');
  const configured = readText(settings);
  assert.ok(configured.includes(seedKey(107)));
  // The own key was kept in the keyring, not in a file of ours.
  assert.deepEqual(findSecrets([...filesUnder(world.claudeDir)], [OWN_KEY]), []);
  await screenshot(d, 'claude-saved-own.png');

  const restore = d.findElement(By.css('button.restore-button'));
  assert.equal(await restore.getText(), '恢复原 Claude Code 配置');
  const line = await messageLine(d).getText();
  await confirmed(d, 'button.restore-button', 'dismiss');
  assert.equal(await messageLine(d).getText(), line);
  assert.equal(readText(settings), configured);

  await confirmed(d, 'button.restore-button', 'accept');
  await messageIs(d, '已恢复原 Claude Code 配置，请重新打开 CLI 后使用。', { error: false });
  assert.equal(readText(settings), [
    '{',
    '  "env": {',
    `    "ANTHROPIC_API_KEY": "${OWN_KEY}",`,
    '    "MY_VAR": "1"',
    '  },',
    '  "model": "opus",',
    '  "theme": "dark"',
    '}',
  ].join('\n'));
  await textIs(d, 'p.client-config', '当前配置：未使用中转站。');
  await screenshot(d, 'claude-restored.png');

  // Once more: the file no longer points at the relay and stays as it is.
  await confirmed(d, 'button.restore-button', 'accept');
  await messageIs(d, 'Claude Code 当前未使用中转站，配置未更改。', { error: false });
  assert.ok(readText(settings).includes(OWN_KEY));
});
