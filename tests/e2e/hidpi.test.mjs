// The real window on a HiDPI screen: every CSS pixel is drawn with two device
// pixels, so text and the brand mark come out sharp. Under X11 the scale is
// GDK_SCALE=2 on an Xvfb screen of its own; under Wayland it is the
// compositor's output scale (sway's output set to 2 for this test).
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { copyFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { By } from 'selenium-webdriver';
import { makeWorld, viewIs, waitFor } from './support/world.mjs';
import { grab, wayland, windowArea } from './support/display.mjs';

let world, xvfb, display;

// A screen of its own, tall enough for the whole window at scale 2.
async function startScreen() {
  const proc = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1280x1800x24', '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  let number = '';
  proc.stdio[3].on('data', (chunk) => { number += chunk; });
  await waitFor(() => /\n/.test(number), 'the HiDPI screen');
  return { proc, display: `:${number.trim()}` };
}

// At scale 2 the output is made tall enough for the whole window (its
// logical height is half the mode's), as the X11 screen above is: the
// window never opens taller than the work area.
const outputScale = (scale) => spawnSync('swaymsg',
  ['output', '*', 'scale', String(scale), 'mode', scale === 2 ? '1280x1800' : (process.env.WAYLAND_SCREEN ?? '1600x1400')], { stdio: 'ignore' });

before(async () => {
  if (wayland) {
    assert.equal(outputScale(2).status, 0, 'the output at scale 2');
    world = await makeWorld();
    return;
  }
  ({ proc: xvfb, display } = await startScreen());
  world = await makeWorld({ env: { DISPLAY: display, GDK_SCALE: '2' } });
});

after(() => {
  world?.stop();
  xvfb?.kill();
  if (wayland) outputScale(1);
});

test('at scale 2 the page draws at two device pixels per CSS pixel, the brand mark from its full picture', async () => {
  const d = await world.launch();
  try {
    await viewIs(d, '连接你的 Codex');
    // The view is drawn before its picture has loaded.
    await waitFor(() => d.executeScript("const m = document.querySelector('.brand-mark'); return m.complete && m.naturalWidth > 0"),
      'the brand picture');
    const page = await d.executeScript(`const mark = document.querySelector('.brand-mark');
      return { ratio: devicePixelRatio, width: innerWidth, height: innerHeight,
               mark: mark.getBoundingClientRect().width, natural: mark.naturalWidth, complete: mark.complete };`);
    assert.equal(page.ratio, 2);
    assert.deepEqual([page.width, page.height], [480, 820]);
    assert.equal(page.complete, true);
    assert.equal(page.mark, 28);
    assert.ok(page.natural >= 2 * page.mark, `the brand picture has ${page.natural} px for ${2 * page.mark} device px`);

    const rect = await d.manage().window().getRect();
    const file = join(world.scratch, 'hidpi-signin.png');
    await d.executeAsyncScript('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));');
    // X11 counts the window in device pixels; Wayland in logical ones, and
    // grim takes them at the output's scale.
    const area = wayland ? windowArea('Nurelo', rect)
      : { x: rect.x * 2, y: rect.y * 2, width: rect.width * 2, height: rect.height * 2 };
    assert.ok(grab(area, file, display), 'screenshot taken');
    const size = spawnSync('/usr/bin/identify', ['-format', '%w %h', file], { encoding: 'utf8' }).stdout;
    assert.ok(Number(size.split(' ')[0]) >= 960, `the window is ${size} device pixels`);
    if (process.env.E2E_SCREENSHOTS) {
      const dir = wayland ? join(process.env.E2E_SCREENSHOTS, 'wayland') : process.env.E2E_SCREENSHOTS;
      mkdirSync(dir, { recursive: true });
      copyFileSync(file, join(dir, 'hidpi-signin.png'));
    }
  } finally {
    await d.quit();
  }
});
