// The display the tests run on, X11 (scripts/with-xvfb.sh) or Wayland
// (scripts/with-wayland.sh, sway): finding a window by its title and taking
// a picture of a part of the screen, the same call on both.
//   X11: xdotool and ImageMagick's `import`;
//   Wayland: the compositor's window tree (swaymsg -t get_tree) and grim.
import { spawnSync } from 'node:child_process';
import { copyFileSync, rmSync } from 'node:fs';
import { waitFor } from './sandbox.mjs';

export const wayland = Boolean(process.env.WAYLAND_DISPLAY) && process.env.GDK_BACKEND !== 'x11';

// A test that needs a tool the Wayland run has no counterpart for: skipped
// there with the reason.
export const x11Only = (why) => ({ skip: wayland && `X11 only: ${why}` });

// The compositor's windows (sway), each { app_id, name, pid, rect, visible }.
export function swayWindows() {
  const r = spawnSync('swaymsg', ['-t', 'get_tree', '-r'], { encoding: 'utf8', timeout: 10000 });
  if (r.status !== 0) throw new Error(`swaymsg -t get_tree: ${r.stderr}`);
  const windows = [];
  const walk = (node) => {
    if (node.type === 'con' || node.type === 'floating_con') {
      if (node.pid) windows.push(node);
    }
    for (const child of [...(node.nodes ?? []), ...(node.floating_nodes ?? [])]) walk(child);
  };
  walk(JSON.parse(r.stdout));
  return windows;
}

// Whether a window whose title holds TEXT is shown.
export function windowShown(text) {
  if (wayland) return swayWindows().some((w) => w.visible && (w.name ?? '').includes(text));
  return spawnSync('xdotool', ['search', '--onlyvisible', '--name', text]).status === 0;
}

// Where the window titled TITLE is on the screen, in screen pixels; under
// X11 the WebDriver rectangle (RECT) already says it, a Wayland client
// cannot know it.
export function windowArea(title, rect) {
  if (!wayland) return rect;
  const w = swayWindows().find((n) => n.visible && n.name === title);
  if (!w) throw new Error(`no window "${title}" on the compositor`);
  return w.rect;
}

// A picture of AREA ({x, y, width, height}, screen pixels) into FILE (PNG);
// true when taken. X11's DISPLAY_NAME names another server (a test's own).
export function grab(area, file, displayName) {
  const { x, y, width, height } = area;
  const r = wayland
    ? spawnSync('grim', ['-g', `${x},${y} ${width}x${height}`, file], { stdio: 'ignore', timeout: 10000 })
    : spawnSync('import', [...(displayName ? ['-display', displayName] : []), '-window', 'root',
      '-crop', `${width}x${height}+${x}+${y}`, '+repage', file], { stdio: 'ignore', timeout: 10000 });
  return r.status === 0;
}

// How many pixels differ between two pictures (ImageMagick's compare).
export function differing(a, b) {
  const r = spawnSync('/usr/bin/compare', ['-metric', 'AE', a, b, 'null:'], { encoding: 'utf8' });
  return Number(r.stderr.trim().split(/\s/)[0]);
}

// A picture of AREA into FILE once the screen there has stopped changing:
// two pictures in a row alike (10 s at most). DISPLAY_NAME as for grab.
export async function grabSettled(area, file, displayName) {
  const previous = `${file}.previous.png`;
  if (!grab(area, previous, displayName)) throw new Error(`no picture of ${JSON.stringify(area)}`);
  let changed = -1;
  await waitFor(() => {
    if (!grab(area, file, displayName)) throw new Error(`no picture of ${JSON.stringify(area)}`);
    changed = differing(previous, file);
    if (changed !== 0) copyFileSync(file, previous);
    return changed === 0;
  }, `the picture of ${JSON.stringify(area)} to settle`, 10000)
    .catch((e) => { throw new Error(`${e.message}; ${changed} pixels changed last`); });
  rmSync(previous, { force: true });
  return file;
}

// The window's own dialogs (the page's confirm()): shown as a second window
// titled like the main one. DISPLAY_NAME as for grab.
function x11Windows(title, displayName) {
  const env = displayName ? { ...process.env, DISPLAY: displayName } : process.env;
  const r = spawnSync('xdotool', ['search', '--onlyvisible', '--name', `^${title}$`], { encoding: 'utf8', env });
  const ids = r.status === 0 ? r.stdout.split('\n').filter(Boolean) : [];
  return ids.map((id) => {
    const g = spawnSync('xdotool', ['getwindowgeometry', '--shell', id], { encoding: 'utf8', env }).stdout;
    const n = (k) => Number(new RegExp(`^${k}=(\\d+)`, 'm').exec(g)?.[1] ?? 0);
    return { id, x: n('X'), y: n('Y'), width: n('WIDTH'), height: n('HEIGHT') };
  });
}

// The dialog over the window titled TITLE, { id, x, y, width, height } (X11)
// or the compositor's node (Wayland), or none while it is not shown.
export function dialogOf(title, displayName) {
  const windows = wayland
    ? swayWindows().filter((w) => w.visible && w.name === title).map((w) => ({ ...w.rect, id: w.id, node: w }))
    : x11Windows(title, displayName);
  if (windows.length < 2) return null;
  // The smaller of the two is the dialog.
  return windows.sort((a, b) => a.width * a.height - b.width * b.height)[0];
}

// Answers the dialog with a key press as a person does: "dismiss" is Escape,
// "accept" moves from the default Cancel to OK and presses it. X11 only:
// under sway, wtype's virtual keyboard reaches the compositor but not the
// dialog (nor GNOME Keyring's prompter), so Wayland runs skip these steps.
export const dialogsAnswerable = !wayland;
export function answerDialog(dialog, answer, displayName) {
  if (wayland) return false;
  const keys = answer === 'accept' ? ['Tab', 'Return'] : ['Escape'];
  const env = displayName ? { ...process.env, DISPLAY: displayName } : process.env;
  spawnSync('xdotool', ['windowfocus', '--sync', dialog.id], { env, timeout: 10000 });
  const r = spawnSync('xdotool', ['key', '--delay', '60', ...keys], { stdio: 'ignore', env, timeout: 10000 });
  return r.status === 0;
}
