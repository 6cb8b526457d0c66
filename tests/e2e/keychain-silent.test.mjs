// A Secret Service that takes calls and never answers: the keychain commands
// wait for it off the window's thread, so the window keeps painting and
// answering other commands; each of them still answers once, in the order
// sent, when its deadline passes. Runs in a private world of its own whose
// bus has no keyring, only the silent stand-in.
import { spawn, spawnSync } from 'node:child_process';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { sandboxPerFile, launch, waitFor } from './support/sandbox.mjs';
import { repoPath } from './support/world.mjs';

if (process.env.TANDREL_TEST_KEYRING !== 'none') {
  const run = spawnSync(repoPath('tests/support/test-session.sh'),
    ['--no-keyring', process.execPath, fileURLToPath(import.meta.url)], { stdio: 'inherit' });
  process.exit(run.status ?? 1);
}

const binary = process.env.NURELO_SHELL_FIXTURE;
const silentService = process.env.SILENT_SECRET_SERVICE_BIN
  ?? (process.env.NURELO_BIN && join(dirname(process.env.NURELO_BIN), '../tests/silent-secret-service'));
let service;

before(async () => {
  assert.ok(binary, 'NURELO_SHELL_FIXTURE names the fixture program');
  assert.ok(silentService, 'SILENT_SECRET_SERVICE_BIN or NURELO_BIN names the silent Secret Service');
  service = spawn(silentService, [], { stdio: ['pipe', 'pipe', 'inherit'] });
  const lines = createInterface({ input: service.stdout });
  await new Promise((ready, fail) => {
    lines.once('line', (l) => (l === 'ready' ? ready() : fail(new Error(l))));
    service.once('exit', () => fail(new Error('the silent Secret Service did not start')));
  });
});

after(() => service?.stdin.end());

const world = sandboxPerFile();

const unavailable = {
  read: '无法读取系统密钥环（-25291），请解锁密钥环并允许访问。',
  remove: '无法清除系统密钥环凭据（-25291）。',
};

test('the window keeps painting and answering while the keychain commands wait', async () => {
  const d = await launch(world.driver.url, binary);
  const framesInASecond = () => d.executeAsyncScript(`const done = arguments[0];
      let n = 0; const end = performance.now() + 1000;
      (function tick() { n += 1; if (performance.now() < end) requestAnimationFrame(tick); else done(n); })();`);
  try {
    // The first frames after the load come slowly while WebKit's GL
    // compositor warms up (Mesa compiling its shaders): counted after them.
    await framesInASecond();
    const sent = Date.now();
    await d.executeScript(`window.keychainAnswers = [];
      for (const cmd of ['get_saved_credentials', 'logout', 'forget_saved_credentials']) {
        window.call(cmd, {}).then((a) => window.keychainAnswers.push({ cmd, ...a }));
      }`);

    // Frames keep coming, and other commands answer, while those wait.
    const frames = await framesInASecond();
    assert.ok(frames >= 10, `${frames} frames in a second`);
    const asked = Date.now();
    assert.deepEqual(await d.executeAsyncScript('window.call(arguments[0], arguments[1]).then(arguments[2]);',
      'list_group_keys', { groupId: '12' }), { error: '命令 list_group_keys 的参数 groupId 无效：需要整数。' });
    assert.deepEqual(await d.executeAsyncScript('window.call("Login", {}).then(arguments[0]);'),
      { error: '命令 Login 不存在。' });
    assert.ok(Date.now() - asked < 5000, 'other commands answer at once');
    assert.deepEqual(await d.executeScript('return window.keychainAnswers'), [], 'the keychain is still silent');

    // Each gives up at its deadline, one after another, and answers once.
    await waitFor(async () => (await d.executeScript('return window.keychainAnswers.length')) >= 3,
      'the keychain answers', 90000);
    // One more command through the bridge: an answer given twice would have
    // been delivered before this one's.
    await d.executeAsyncScript('window.call("Login", {}).then(arguments[0]);');
    assert.deepEqual(await d.executeScript('return window.keychainAnswers'), [
      { cmd: 'get_saved_credentials', error: unavailable.read },
      { cmd: 'logout', error: unavailable.remove },
      { cmd: 'forget_saved_credentials', error: unavailable.remove },
    ]);
    assert.ok(Date.now() - sent >= 3 * 15000, 'each waited for its own deadline');
  } finally {
    await d.quit();
  }
});
