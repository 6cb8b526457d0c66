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
import { differing, grab, grabSettled, wayland, windowShown } from './support/display.mjs';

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

// The window's picture as NAME, kept for people when E2E_SCREENSHOTS names a folder.
async function grabWindow(name) {
  const file = join(world.scratch, name);
  assert.ok(grab(await d.manage().window().getRect(), file), `screenshot ${name}`);
  return file;
}
function keepPicture(file, name) {
  if (!process.env.E2E_SCREENSHOTS) return;
  mkdirSync(process.env.E2E_SCREENSHOTS, { recursive: true });
  copyFileSync(file, join(process.env.E2E_SCREENSHOTS, name));
}

// The window's picture once the page has painted and the screen has stopped
// changing, kept as NAME.
async function settled(name) {
  await d.executeAsyncScript('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));');
  const file = await grabSettled(await d.manage().window().getRect(), join(world.scratch, name));
  keepPicture(file, name);
  return file;
}

// Pictures of the window until OK(pixels differing from BEFORE) holds; that
// picture, kept as NAME.
async function pictureWhen(name, before, ok, what) {
  let changed = -1;
  const file = await waitFor(async () => {
    const now = await grabWindow(name);
    changed = differing(before, now);
    return ok(changed) && now;
  }, what, 10000).catch((e) => { throw new Error(`${e.message}; ${changed} pixels differ from before`); });
  keepPicture(file, name);
  return file;
}

test('the Nurelo menu opens over the page and leaves it as it was', { skip }, async () => {
  const before = await settled('repaint-before-menu.png');
  const rect = await d.manage().window().getRect();
  // The menu bar's first item, the application menu, at the window's top left.
  xdotool('mousemove', String(rect.x + 24), String(rect.y + 10), 'click', '1');
  await pictureWhen('repaint-menu-open.png', before, (n) => n > 500, 'the menu shown over the page');
  xdotool('key', 'Escape');
  xdotool('mousemove', String(rect.x + rect.width - 2), String(rect.y + rect.height - 2));
  await pictureWhen('repaint-after-menu.png', before, (n) => n === 0, 'the page as it was after the menu closed');
});

test('the About window: 关于 Nurelo, and the page as it was once it closes', { skip }, async () => {
  const before = await settled('repaint-before-about.png');
  const r = spawnSync('gdbus', ['call', '--session', '--dest', APP, '--object-path', APP_PATH,
    '--method', 'org.gtk.Actions.Activate', 'about', '[]', '{}'], { encoding: 'utf8', timeout: 10000 });
  assert.equal(r.status, 0, r.stderr);
  await waitFor(() => windowShown('关于 Nurelo'), 'the About window');
  const id = xdotool('search', '--onlyvisible', '--name', '关于 Nurelo').stdout.trim().split('\n')[0];
  await pictureWhen('repaint-about-open.png', before, (n) => n > 500, 'the About window shown over the page');
  xdotool('windowfocus', '--sync', id);
  xdotool('key', 'Escape');
  await waitFor(() => !windowShown('关于 Nurelo'), 'the About window to close');
  await pictureWhen('repaint-after-about.png', before, (n) => n === 0, 'the page as it was after the About window closed');
});
