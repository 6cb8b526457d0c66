// The program beside its window, against stand-ins of the panel's status
// area and of the notification service on the session bus
// (tests/support/panel-sim.py, notify-sim.py): the status item and its menu
// as the panel reads them, the refresh's new figures in the menu and in the
// page without a reload, the warnings once each, the session's end, closing
// and --background with and without a panel, and 登录时启动.
import { spawnSync } from 'node:child_process';
import { existsSync, readFileSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  APP_ID, APP_PATH, choose, listReady, makeWorld, messageIs, repoPath, screenshot, viewIs, waitFor,
} from './support/world.mjs';
import { signIn, textIs } from './support/steps.mjs';
import { windowShown } from './support/display.mjs';
import { headless, startNotifications, startPanel, startProgram, startSystemBus } from './support/standins.mjs';

const EMAIL = 'demo@nurelo.example';
const SIGN_IN = ['login', { email: EMAIL, password: 'nurelo-demo', rememberCredentials: false }];
const SIGNED_OUT_MENU = ['打开 Nurelo', '退出'];
let world, panel, notes;

before(async () => {
  // A refresh every second, so that the relay's changes show at once.
  world = await makeWorld({ env: { NURELO_DEV_REFRESH_SECONDS: '1' } });
  notes = await startNotifications(world.env);
  panel = await startPanel(world.env);
});

after(() => {
  panel?.stop();
  notes?.stop();
  world?.stop();
});

// One of the application's actions, as the desktop activates it (app.close:
// the menu bar's Close Window, Ctrl+W).
function action(name) {
  const r = spawnSync('gdbus', ['call', '--session', '--dest', APP_ID, '--object-path', APP_PATH, '--method',
    'org.gtk.Actions.Activate', name, '[]', '{}'], { encoding: 'utf8', timeout: 10000 });
  assert.equal(r.status, 0, r.stderr);
}

const shown = () => windowShown('Nurelo');
const count = (summary) => notes.shown().filter((n) => n.summary === summary).length;
// N refreshes more than now (each refresh is a connection of its own through the gate).
const refreshes = (n) => {
  const at = world.gate.connections;
  return waitFor(() => world.gate.connections >= at + n, `${n} more refreshes`, 20000);
};
// Where each part of the signed-in view is drawn.
const layout = (d) => d.executeScript(`return ['h1', '.balance-caption', '.recharge-button', '.client-tabs',
  '#api-key', '.key-limit', '#codex-model', '.message'].map((s) => { const r = document.querySelector(s).getBoundingClientRect();
  return [s, r.x, r.y, r.width, r.height]; });`);
// The program launched through WebDriver, ended through the item's 退出.
async function quitThroughTheMenu(d) {
  assert.ok(await panel.click('退出'));
  await d.quit().catch(() => {});
}

test('a restored session: the item, its menu in the page\'s words, and the relay\'s new figures in the menu and the page in place', async () => {
  await headless(world, [SIGN_IN, ['enable_codex', { groupId: 1, keyId: 102, model: 'gpt-6.1-sol' }],
    ['configure_claude', { groupId: 3, keyId: 107, model: 'claude-sonnet-5' }]]);
  const from = panel.lines.length;
  const d = await world.launch();
  await viewIs(d, EMAIL);
  await panel.registered(from);
  const [item] = await panel.items();
  assert.equal(item.properties.Title, 'Nurelo');
  assert.equal(item.properties.IconName, 'com.nurelo.tandrel');
  assert.equal(item.properties.Status, 'Active');
  await panel.menuIs((m) => JSON.stringify(m) === JSON.stringify([
    '余额 US$128.45',
    'ChatGPT ••••b102：已用 US$8.20 / 额度 US$50.00 · 2099-12-31 到期',
    'Claude Code ••••0107：额度不限',
    '—', '打开 Nurelo', '充值', '刷新', '—', '登录时启动', '退出',
  ]), 'the signed-in menu');

  // The page shows key 102's line under its list.
  await choose(d, 'key-group', '1');
  await listReady(d, 'api-key');
  await choose(d, 'api-key', '102');
  await textIs(d, '.key-limit', '已用 US$8.20 / 额度 US$50.00 · 2099-12-31 到期');
  await d.executeScript('window.__sameDocument = true');
  const before = await layout(d);
  await screenshot(d, 'presence-before-refresh.png');

  // The relay's side changes (keys[1] is key 102 in the demo data).
  await world.relayPatch([
    { op: 'replace', path: '/accounts/0/balance', value: 96.5 },
    { op: 'replace', path: '/keys/1/quota_used', value: 20 },
  ]);
  await textIs(d, '.balance-amount strong', 'US$96.50');
  await textIs(d, '.key-limit', '已用 US$20.00 / 额度 US$50.00 · 2099-12-31 到期');
  assert.equal(await d.executeScript('return window.__sameDocument'), true, 'the page was not reloaded');
  assert.deepEqual(await layout(d), before, 'nothing moved');
  await screenshot(d, 'presence-after-refresh.png');
  await panel.menuIs((m) => m[0] === '余额 US$96.50' &&
    m[1] === 'ChatGPT ••••b102：已用 US$20.00 / 额度 US$50.00 · 2099-12-31 到期', 'the new figures in the menu');
  assert.deepEqual(notes.shown(), [], 'nothing to warn of');

  // Warnings: each condition once as it begins, however many refreshes see it.
  await world.relayPatch([{ op: 'replace', path: '/accounts/0/balance', value: 4.5 }]);
  const low = await notes.titled('Nurelo 余额不足');
  assert.equal(low.body, '账户余额为 US$4.50，已低于 US$5.00，请及时充值。');
  assert.equal(low.hints['desktop-entry'], APP_ID);
  await refreshes(3);
  assert.equal(count('Nurelo 余额不足'), 1);

  await world.relayPatch([{ op: 'replace', path: '/keys/1/quota_used', value: 46 }]);
  assert.equal((await notes.titled('密钥额度即将用尽')).body,
    'ChatGPT 使用的密钥 ••••b102 已用 US$46.00 / 额度 US$50.00，剩余不足 10%。');
  const inThreeDays = new Date(Date.now() + 3 * 86400e3);
  await world.relayPatch([{ op: 'replace', path: '/keys/1/expires_at', value: inThreeDays.toISOString() }]);
  assert.match((await notes.titled('密钥即将到期')).body, /^ChatGPT 使用的密钥 ••••b102 将于 \d{4}-\d{2}-\d{2} 到期。$/);
  // keys[6] is key 107, Claude Code's.
  await world.relayPatch([{ op: 'remove', path: '/keys/6' }]);
  assert.equal((await notes.titled('密钥已不可用')).body,
    'Claude Code 使用的密钥 ••••0107 已不可用，请打开 Nurelo 重新配置。');
  await panel.menuIs((m) => m.includes('Claude Code ••••0107：密钥已不可用'), 'the lost key in the menu');
  await refreshes(3);
  for (const summary of ['Nurelo 余额不足', '密钥额度即将用尽', '密钥即将到期', '密钥已不可用']) {
    assert.equal(count(summary), 1, summary);
  }

  // Closed, the window waits hidden; a notification's activation shows it.
  action('close');
  await waitFor(() => !shown(), 'the window hidden');
  await notes.invoke(low.id);
  await waitFor(shown, 'the window shown again');

  // The relay ends the session: signed out as restore_session would, with why.
  await world.revokeSessions();
  await viewIs(d, '连接你的 Codex');
  await messageIs(d, '登录会话已失效，请重新登录。', { error: true });
  assert.equal((await notes.titled('Nurelo 登录会话已失效')).body, '请打开 Nurelo 重新登录。');
  await panel.menuIs((m) => JSON.stringify(m) === JSON.stringify(SIGNED_OUT_MENU), 'the signed-out menu');
  await screenshot(d, 'presence-session-ended.png');

  // 退出 through the menu's Event ends the program.
  const pid = Number(readFileSync(join(world.scratch, 'program.pid'), 'utf8'));
  await quitThroughTheMenu(d);
  await waitFor(() => !existsSync(`/proc/${pid}`) || /^State:\s*Z/m.test(readFileSync(`/proc/${pid}/status`, 'utf8')),
    'the program to end');
});

test('closing hides the window while a panel shows the item; without one it quits; --background likewise', async () => {
  await headless(world, [SIGN_IN]);
  let from = panel.lines.length;
  const program = startProgram(world);
  await panel.registered(from);
  await waitFor(shown, 'the window');

  action('close');
  await waitFor(() => !shown(), 'the window hidden');
  assert.ok(program.running(), 'the program goes on');
  // A second start shows the window again, and ends.
  const second = startProgram(world);
  await second.ended();
  assert.equal(second.status, 0);
  await waitFor(shown, 'the window shown by the second start');

  // The panel restarts: the item registers again.
  from = panel.lines.length;
  await panel.release();
  await panel.own();
  await panel.registered(from);

  // The panel goes while the window is hidden: the window comes back.
  action('close');
  await waitFor(() => !shown(), 'the window hidden');
  await panel.release();
  await waitFor(shown, 'the window back without a panel', 30000);
  // Without a panel, closing ends the program.
  action('close');
  await program.ended();

  // --background: hidden where a panel shows the item; the window otherwise.
  await panel.own();
  from = panel.lines.length;
  const background = startProgram(world, ['--background']);
  await panel.registered(from);
  assert.ok(!shown(), 'no window in the background');
  const again = startProgram(world, ['--background']);
  await again.ended();
  assert.ok(!shown(), 'a second start in the background shows nothing');
  assert.ok(await panel.click('打开 Nurelo'));
  await waitFor(shown, 'the window through 打开 Nurelo');
  assert.ok(await panel.click('退出'));
  await background.ended();

  await panel.release();
  const alone = startProgram(world, ['--background']);
  await waitFor(shown, 'the window, with no panel to be in');
  action('close');
  await alone.ended();
  await panel.own();
});

test('登录时启动 writes the autostart entry and removes it; a folder that cannot be written says so', async () => {
  await headless(world, [SIGN_IN]);
  const from = panel.lines.length;
  const d = await world.launch();
  await viewIs(d, EMAIL);
  await panel.registered(from);
  await panel.menuIs((m) => m.includes('登录时启动'), 'the signed-in menu');
  const config = world.sandbox.dirs.XDG_CONFIG_HOME;
  const folder = join(config, 'autostart');
  const entry = join(folder, `${APP_ID}.desktop`);
  const tick = async () => (await panel.items())[0].menu.find((e) => e.label === '登录时启动')['toggle-state'];
  assert.equal(await tick(), 0);

  assert.ok(await panel.click('登录时启动'));
  await waitFor(() => existsSync(entry), 'the autostart entry');
  // The installed entry, started in the background (a developer build by its own path).
  const installed = readFileSync(repoPath('data/com.nurelo.tandrel.desktop.in'), 'utf8');
  assert.equal(readFileSync(entry, 'utf8'),
    installed.replace(/^Exec=.*$/m, `Exec=${realpathSync(process.env.NURELO_BIN)} --background`));
  await waitFor(async () => (await tick()) === 1, 'the item ticked');

  assert.ok(await panel.click('登录时启动'));
  await waitFor(() => !existsSync(entry), 'the entry removed');
  await waitFor(async () => (await tick()) === 0, 'the item unticked');

  // Where the folder should be, a file: nothing is written, and the window says why.
  rmSync(folder, { recursive: true, force: true });
  writeFileSync(folder, '');
  assert.ok(await panel.click('登录时启动'));
  await messageIs(d, `无法设置登录时启动：无法写入 ${folder}。`, { error: true });
  assert.equal(await tick(), 0);
  assert.equal(readFileSync(folder, 'utf8'), '');
  rmSync(folder);
  await quitThroughTheMenu(d);
});

test('after a sign-in in the window; a notification service that never answers holds up neither the window nor a command', async () => {
  notes.stop();
  await waitFor(() => notes.exited, 'the notification stand-in to end');
  notes = await startNotifications(world.env, { silent: true });
  await world.relayPatch([{ op: 'replace', path: '/accounts/0/balance', value: 10 }]);
  // Signed in through the window this time: the item's menu follows the sign-in.
  await headless(world, [['logout', {}]]);
  const from = panel.lines.length;
  const d = await world.launch();
  await viewIs(d, '连接你的 Codex');
  await panel.registered(from);
  await panel.menuIs((m) => JSON.stringify(m) === JSON.stringify(SIGNED_OUT_MENU), 'the signed-out menu');
  await signIn(d, EMAIL, 'nurelo-demo');
  await viewIs(d, EMAIL);
  await panel.menuIs((m) => m[0] === '余额 US$10.00', 'the menu after the sign-in');
  await world.relayPatch([{ op: 'replace', path: '/accounts/0/balance', value: 2 }]);
  await notes.titled('Nurelo 余额不足');  // sent, and never answered
  // The page's commands are answered, the core's events arrive, the menu follows.
  await choose(d, 'key-group', '1');
  await listReady(d, 'api-key');
  await world.relayPatch([{ op: 'replace', path: '/accounts/0/balance', value: 1.5 }]);
  await textIs(d, '.balance-amount strong', 'US$1.50');
  await panel.menuIs((m) => m[0] === '余额 US$1.50', 'the menu after the unanswered notification');
  await quitThroughTheMenu(d);
  notes.stop();
  await waitFor(() => notes.exited, 'the silent stand-in to end');
  notes = await startNotifications(world.env);
});

test('the machine waking up refreshes at once; without a system bus nothing breaks', async () => {
  const system = await startSystemBus(world.env);
  try {
    await world.relayPatch([{ op: 'replace', path: '/accounts/0/balance', value: 20 }]);
    await headless(world, [SIGN_IN]);
    let from = panel.lines.length;
    // An hour between refreshes: only the wake-up can bring the new balance.
    const program = startProgram(world, [], { NURELO_DEV_REFRESH_SECONDS: '3600', DBUS_SYSTEM_BUS_ADDRESS: system.address });
    await panel.registered(from);
    await panel.menuIs((m) => m[0] === '余额 US$20.00', 'the signed-in menu');
    await world.relayPatch([{ op: 'replace', path: '/accounts/0/balance', value: 21.5 }]);
    await system.sleepAndWake();
    await panel.menuIs((m) => m[0] === '余额 US$21.50', 'the balance after the wake-up');
    assert.ok(await panel.click('退出'));
    await program.ended();

    // No system bus at all: the item and its menu as ever.
    from = panel.lines.length;
    const alone = startProgram(world, [], { DBUS_SYSTEM_BUS_ADDRESS: 'unix:path=/nonexistent/system_bus_socket' });
    await panel.registered(from);
    await panel.menuIs((m) => m[0] === '余额 US$21.50', 'the menu without a system bus');
    assert.ok(await panel.click('退出'));
    await alone.ended();
  } finally {
    system.stop();
  }
});
