// The real window on a HiDPI screen (GDK_SCALE=2): every CSS pixel is drawn
// with two device pixels, so text and the brand mark come out sharp.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { copyFileSync, mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { By } from 'selenium-webdriver';
import { makeWorld, viewIs, waitFor } from './support/world.mjs';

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

before(async () => {
  ({ proc: xvfb, display } = await startScreen());
  world = await makeWorld({ env: { DISPLAY: display, GDK_SCALE: '2' } });
});

after(() => {
  world?.stop();
  xvfb?.kill();
});

test('at GDK_SCALE=2 the page draws at two device pixels per CSS pixel, the brand mark from its full picture', async () => {
  const d = await world.launch();
  try {
    await viewIs(d, '连接你的 Codex');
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
    const shot = spawnSync('import', ['-display', display, '-window', 'root', '-crop',
      `${rect.width * 2}x${rect.height * 2}+${rect.x * 2}+${rect.y * 2}`, '+repage', file], { timeout: 10000 });
    assert.equal(shot.status, 0, 'screenshot taken');
    const size = spawnSync('/usr/bin/identify', ['-format', '%w %h', file], { encoding: 'utf8' }).stdout;
    assert.ok(Number(size.split(' ')[0]) >= 960, `the window is ${size} device pixels`);
    if (process.env.E2E_SCREENSHOTS) {
      mkdirSync(process.env.E2E_SCREENSHOTS, { recursive: true });
      copyFileSync(file, join(process.env.E2E_SCREENSHOTS, 'hidpi-signin.png'));
    }
  } finally {
    await d.quit();
  }
});
