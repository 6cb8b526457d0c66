// How the desktop finds the window's entry (its name and icon in the dock and
// the window switcher): under Wayland by the xdg-toplevel app_id, which must
// be the desktop entry's id; under X11 by WM_CLASS, which must be the entry's
// StartupWMClass.
import { spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { sandboxPerFile, launch, waitFor } from './support/sandbox.mjs';
import { APP_ID, repoPath } from './support/world.mjs';
import { swayWindows, wayland } from './support/display.mjs';

const binary = process.env.NURELO_SHELL_FIXTURE;
assert.ok(binary, 'NURELO_SHELL_FIXTURE names the fixture program');
const world = sandboxPerFile();

// The build names its entry for its application id (".Devel" for a developer build).
const entryId = APP_ID;
const wmClass = /^StartupWMClass=(.*)$/m.exec(readFileSync(repoPath('data/com.nurelo.tandrel.desktop.in'), 'utf8'))?.[1];

async function quietly(d) {
  try { await d.quit(); } catch { /* ended already */ }
}

test('under Wayland the window\'s app_id is the desktop entry\'s id, and it keeps its size', { skip: !wayland && 'Wayland only' },
  async () => {
    assert.match(entryId, /^com\.nurelo\.tandrel(\.Devel)?$/);
    const d = await launch(world.driver.url, binary);
    try {
      const window = await waitFor(() => swayWindows().find((w) => w.name === 'Nurelo'), 'the window on the compositor');
      assert.equal(window.app_id, entryId);
      assert.equal(window.shell, 'xdg_shell');
      // Floating, as the tests' compositor makes every window: the size the
      // program asked for, the page's 480 x 820 under the menu bar.
      assert.equal(window.rect.width, 480);
      assert.deepEqual(await d.executeScript('return [innerWidth, innerHeight]'), [480, 820]);
    } finally {
      await quietly(d);
    }
  });

test('under X11 the window\'s class is the entry\'s StartupWMClass', { skip: wayland && 'X11 only' }, async () => {
  assert.ok(wmClass, 'the entry names its StartupWMClass');
  const d = await launch(world.driver.url, binary);
  try {
    await waitFor(() => spawnSync('xdotool', ['search', '--onlyvisible', '--classname', wmClass]).status === 0,
      `a window of class ${wmClass}`);
  } finally {
    await quietly(d);
  }
});
