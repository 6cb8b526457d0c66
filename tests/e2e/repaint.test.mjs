// The shell's own windows over the page on an X11 screen without a
// compositing manager (Xvfb, as under i3, Openbox or a bare session): once
// the menu or the About window closes, the page shows again exactly as it
// was, with no grey patch where they were. Under a Chinese locale the menus
// and the About window speak Chinese.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { copyFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { APP_ID, APP_PATH, makeWorld, viewIs, waitFor } from './support/world.mjs';
import { grab, wayland, windowShown } from './support/display.mjs';

const skip = wayland && 'X11 only: a screen without a compositing manager';
const APP = APP_ID;
let world, d;

before(async () => {
  if (skip) return;
  world = await makeWorld({ env: { LANG: 'zh_CN.UTF-8', LC_ALL: '', GTK_IM_MODULE: 'gtk-im-context-simple' } });
  d = await world.launch();
  await viewIs(d, '连接你的 Codex');
});
after(async () => {
  await d?.quit();
  world?.stop();
});

const xdotool = (...args) => spawnSync('xdotool', args, { encoding: 'utf8', timeout: 10000 });
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// The window's picture, once the page has painted.
async function picture(name) {
  await d.executeAsyncScript('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));');
  await pause(300);
  const file = join(world.scratch, name);
  assert.ok(grab(await d.manage().window().getRect(), file), `screenshot ${name}`);
  if (process.env.E2E_SCREENSHOTS) {
    mkdirSync(process.env.E2E_SCREENSHOTS, { recursive: true });
    copyFileSync(file, join(process.env.E2E_SCREENSHOTS, name));
  }
  return file;
}

// How many pixels differ between two pictures.
function differing(a, b) {
  const r = spawnSync('/usr/bin/compare', ['-metric', 'AE', a, b, 'null:'], { encoding: 'utf8' });
  return Number(r.stderr.trim().split(/\s/)[0]);
}

test('the Nurelo menu opens over the page and leaves it as it was', { skip }, async () => {
  const before = await picture('repaint-before-menu.png');
  const rect = await d.manage().window().getRect();
  // The menu bar's first item, the application menu, at the window's top left.
  xdotool('mousemove', String(rect.x + 24), String(rect.y + 10), 'click', '1');
  await pause(500);
  const open = await picture('repaint-menu-open.png');
  assert.ok(differing(before, open) > 500, 'the menu was shown over the page');
  xdotool('key', 'Escape');
  xdotool('mousemove', String(rect.x + rect.width - 2), String(rect.y + rect.height - 2));
  await pause(500);
  const after = await picture('repaint-after-menu.png');
  assert.equal(differing(before, after), 0, 'the page after the menu closed');
});

test('the About window: 关于 Nurelo, and the page as it was once it closes', { skip }, async () => {
  const before = await picture('repaint-before-about.png');
  const r = spawnSync('gdbus', ['call', '--session', '--dest', APP, '--object-path', APP_PATH,
    '--method', 'org.gtk.Actions.Activate', 'about', '[]', '{}'], { encoding: 'utf8', timeout: 10000 });
  assert.equal(r.status, 0, r.stderr);
  await waitFor(() => windowShown('关于 Nurelo'), 'the About window');
  const id = xdotool('search', '--onlyvisible', '--name', '关于 Nurelo').stdout.trim().split('\n')[0];
  await pause(300);
  const shown = await picture('repaint-about-open.png');
  assert.ok(differing(before, shown) > 500, 'the About window was shown over the page');
  xdotool('windowfocus', '--sync', id);
  xdotool('key', 'Escape');
  await waitFor(() => !windowShown('关于 Nurelo'), 'the About window to close');
  const after = await picture('repaint-after-about.png');
  assert.equal(differing(before, after), 0, 'the page after the About window closed');
});
