// The window's menu bar: only items that mean something on this desktop, and
// each of them does what it says. The menu and the actions are read and
// activated the way a desktop's global menu does, through the application's
// exported menu and actions on the session bus.
import { spawnSync } from 'node:child_process';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { sandboxPerFile, launch, startDriver, waitFor } from './support/sandbox.mjs';
import { windowShown } from './support/display.mjs';
import { APP_ID, APP_PATH } from './support/world.mjs';

const binary = process.env.NURELO_SHELL_FIXTURE;
assert.ok(binary, 'NURELO_SHELL_FIXTURE names the fixture program');
const APP = APP_ID;
const world = sandboxPerFile();

function gdbus(path, method, ...args) {
  const r = spawnSync('gdbus', ['call', '--session', '--dest', APP, '--object-path', path, '--method', method, ...args],
    { encoding: 'utf8', timeout: 10000 });
  return r.status === 0 ? r.stdout : null;
}

// The items of the menu bar, in order, as [label, action] (sections and
// submenus are walked, not listed).
function menuItems() {
  const groups = [...Array(32).keys()].join(', ');
  const out = gdbus(`${APP_PATH}/menus/menubar`, 'org.gtk.Menus.Start', `[${groups}]`);
  if (!out) return null;
  const menus = new Map();
  const n = '(?:uint32 )?(\\d+)';
  for (const m of out.matchAll(new RegExp(`\\(${n}, ${n}, \\[((?:\\{[^{}]*\\}(?:, )?)*)\\]\\)`, 'g'))) {
    menus.set(`${m[1]}:${m[2]}`, [...m[3].matchAll(/\{[^{}]*\}/g)].map((e) => e[0]));
  }
  const items = [];
  const walk = (key) => {
    for (const entry of menus.get(key) ?? []) {
      const link = new RegExp(`':(?:section|submenu)': <\\(${n}, ${n}\\)>`).exec(entry);
      const label = /'label': <'([^']*)'>/.exec(entry);
      const action = /'action': <'([^']*)'>/.exec(entry);
      if (action) items.push([label?.[1], action[1]]);
      else if (link) walk(`${link[1]}:${link[2]}`);
    }
  };
  walk('0:0');
  return items;
}

// The application's actions and whether each is enabled.
function actions() {
  const out = gdbus(APP_PATH, 'org.gtk.Actions.DescribeAll') ?? '';
  return Object.fromEntries([...out.matchAll(/'([\w-]+)': \((true|false)/g)].map((m) => [m[1], m[2] === 'true']));
}

const activate = (name) => assert.ok(gdbus(APP_PATH, 'org.gtk.Actions.Activate', name, '[]', '{}'), name);

const running = () => {
  const r = spawnSync('gdbus', ['call', '--session', '--dest', 'org.freedesktop.DBus', '--object-path',
    '/org/freedesktop/DBus', '--method', 'org.freedesktop.DBus.NameHasOwner', APP], { encoding: 'utf8' });
  return r.stdout.includes('true');
};

async function quietly(d) {
  try { await d.quit(); } catch { /* the program has ended already */ }
}

test('every item shown has an enabled action, and nothing that means nothing here is shown', async () => {
  const d = await launch(world.driver.url, binary);
  try {
    const items = await waitFor(menuItems, 'the exported menu');
    assert.deepEqual(items.map(([label]) => label), [
      'About Nurelo', 'Hide Nurelo', 'Quit Nurelo', 'Close Window', 'Undo', 'Redo', 'Cut', 'Copy', 'Paste',
      'Select All', 'Enter Full Screen', 'Minimize', 'Zoom', 'Close Window']);
    const enabled = actions();
    for (const [label, action] of items) {
      assert.match(action, /^app\./, label);
      assert.equal(enabled[action.slice(4)], true, `${label} (${action})`);
    }
  } finally {
    await quietly(d);
  }
});

// Full screen, minimize and zoom need a window manager to show their effect,
// and the test display has none; they are checked as enabled actions above.
test('the edit items act on the focused field; about shows', async () => {
  const d = await launch(world.driver.url, binary);
  try {
    await waitFor(menuItems, 'the exported menu');
    await d.executeScript(`const f = document.createElement('input'); f.id = 'field'; f.value = 'first';
      document.body.prepend(f); f.focus(); f.setSelectionRange(0, 0);`);
    const value = () => d.executeScript('return document.getElementById("field").value');
    const after = async (action, expected) => {
      activate(action);
      await waitFor(async () => (await value()) === expected, `${action} -> "${expected}"`);
    };
    activate('select-all');
    await after('cut', '');
    await after('undo', 'first');
    await after('redo', '');
    await after('paste', 'first');
    await d.executeScript('const f = document.getElementById("field"); f.value = "second"; f.focus();');
    activate('select-all');
    await after('copy', 'second');
    await d.executeScript('document.getElementById("field").value = ""');
    await after('paste', 'second');

    activate('about');
    await waitFor(() => windowShown('About Nurelo'), 'the about window');
  } finally {
    await quietly(d);
  }
});

test('close window and quit end the program', async () => {
  for (const action of ['close', 'quit']) {
    const d = await launch(world.driver.url, binary);
    try {
      await waitFor(menuItems, 'the exported menu');
      activate(action);
      await waitFor(() => !running(), `the program to end after ${action}`);
    } finally {
      await quietly(d);
    }
  }
});

// The menu in the desktop's language: Chinese under a Chinese locale (GTK's
// own words where it has them), English under any other, also one the
// program has no words for.
test('the menu follows the locale: Chinese under zh_CN, English otherwise', async () => {
  const english = ['About Nurelo', 'Hide Nurelo', 'Quit Nurelo', 'Close Window', 'Undo', 'Redo', 'Cut', 'Copy', 'Paste',
    'Select All', 'Enter Full Screen', 'Minimize', 'Zoom', 'Close Window'];
  const chinese = ['关于 Nurelo', '隐藏 Nurelo', '退出 Nurelo', '关闭窗口', '撤消', '重做', '剪切', '复制', '粘贴',
    '全选', '进入全屏幕', '最小化', '缩放', '关闭窗口'];
  for (const [lang, labels] of [['zh_CN.UTF-8', chinese], ['fr_FR.UTF-8', english], ['C.UTF-8', english]]) {
    const driver = await startDriver({ ...world.sandbox.env, LANG: lang, LC_ALL: '', LANGUAGE: '' });
    const d = await launch(driver.url, binary);
    try {
      const items = await waitFor(menuItems, 'the exported menu');
      assert.deepEqual(items.map(([label]) => label), labels, lang);
    } finally {
      await quietly(d);
      driver.stop();
    }
  }
});
