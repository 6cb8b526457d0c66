// The window as people see it, on laptop and desktop screens at every text
// scale: after each action the message line is inside the window and the
// screen, and the window fits the screen. The reset's confirmation is the
// window's own dialog, in the desktop's language. Each screen is an Xvfb
// screen of its own size; the Wayland run has no counterpart for that.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { copyFileSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { By, Key } from 'selenium-webdriver';
import {
  actOn, makeWorld, messageIs, messageLine, viewIs, waitFor, listOffers, listReady, readText, ready,
} from './support/world.mjs';
import { answerDialog, dialogOf, grab, grabSettled, wayland } from './support/display.mjs';

const EMAIL = 'demo@nurelo.example';
const PASSWORD = 'nurelo-demo';
const SCREENS = [[1366, 768], [1920, 1080]];
const SCALES = [1, 1.25, 1.5];
const skip = wayland && 'X11 only: the screen sizes are Xvfb screens of their own';

async function startScreen([width, height]) {
  const proc = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${width}x${height}x24`, '-nolisten', 'tcp'],
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe'] });
  let number = '';
  proc.stdio[3].on('data', (chunk) => { number += chunk; });
  await waitFor(() => /\n/.test(number), `the ${width}x${height} screen`);
  return { proc, display: `:${number.trim()}`, width, height };
}

const screens = [];
before(async () => {
  if (skip) return;
  for (const size of SCREENS) screens.push(await startScreen(size));
});
after(() => {
  for (const s of screens) s.proc.kill();
});

// The window and its message line against the screen: both inside it.
async function assertInView(d, screen, scale, moment) {
  const rect = await d.manage().window().getRect();
  const what = `${screen.width}x${screen.height} at ${scale}, ${moment}`;
  assert.ok(rect.x >= 0 && rect.y >= 0 && rect.x + rect.width <= screen.width && rect.y + rect.height <= screen.height,
    `${what}: the window ${JSON.stringify(rect)} fits the screen`);
  const page = await d.executeScript(`const r = document.querySelector('p.message').getBoundingClientRect();
    return { top: r.top, bottom: r.bottom, inner: innerHeight };`);
  assert.ok(page.top >= 0 && page.bottom <= page.inner + 1, `${what}: the message line ${page.top}-${page.bottom} inside the page's ${page.inner} px`);
  // On the screen: the view is the window's lower part, its CSS pixels scaled.
  const bottomOnScreen = rect.y + rect.height - (page.inner - page.bottom) * scale;
  assert.ok(bottomOnScreen <= screen.height + 1.5, `${what}: the message line ends at ${bottomOnScreen} on the screen`);
}

const shots = process.env.E2E_SCREENSHOTS;
function keep(file, name) {
  if (!shots) return;
  mkdirSync(shots, { recursive: true });
  copyFileSync(file, join(shots, name));
}

const RESET_TEXT = '将关闭并重新打开 ChatGPT，清除客户端当前登录信息并恢复默认连接设置。客户端中正在进行的任务会中断，' +
  '共用该登录缓存的 CLI/IDE 后续也需要重新登录。是否继续？';

// WebDriver's pointer lands at unzoomed positions in a page that the text
// scale zooms, so this test types and acts through the page's own elements.
async function signIn(d) {
  await actOn(d, 'input[type=email]', (field) => field.sendKeys(EMAIL));
  await actOn(d, 'input[type=password]', (field) => field.sendKeys(PASSWORD, Key.ENTER));
}
async function press(d, selector) {
  await ready(d, selector);
  await d.executeScript('document.querySelector(arguments[0]).click()', selector);
}
async function pick(d, id, value) {
  await listOffers(d, id, value);
  await d.executeScript(`const list = document.getElementById(arguments[0]);
    list.value = arguments[1]; list.dispatchEvent(new Event('change', { bubbles: true }));`, id, value);
  await waitFor(async () => (await d.executeScript('return document.getElementById(arguments[0]).value', id)) === value, `${id} = ${value}`);
}

// The reset's button, clicked from the page's own turn: confirm() holds the
// page until the dialog is answered, and WebDriver would wait with it.
const pressReset = (d) => d.executeScript("setTimeout(() => document.querySelector('button.restore-button').click(), 0)");

for (const [index, [width, height]] of SCREENS.entries()) {
  for (const scale of SCALES) {
    test(`${width}x${height} at text scale ${scale}: every outcome in view, the window on the screen`, { skip }, async () => {
      const screen = screens[index];
      const world = await makeWorld({ env: { DISPLAY: screen.display, GDK_DPI_SCALE: String(scale), LANG: 'zh_CN.UTF-8', LC_ALL: '',
        // GTK's default input method under a Chinese locale is XIM, which needs a
        // server the test display lacks; typed keys would be lost.
        GTK_IM_MODULE: 'gtk-im-context-simple' } });
      const d = await world.launch();
      try {
        await viewIs(d, '连接你的 Codex');
        await assertInView(d, screen, scale, 'at start');
        await signIn(d);
        await viewIs(d, EMAIL);

        await listReady(d, 'key-group');
        await pick(d, 'key-group', '1');
        await listReady(d, 'api-key');
        await press(d, 'button.enable-button');
        await messageIs(d, 'ChatGPT 已启动，已使用所选密钥。', { error: false });
        await assertInView(d, screen, scale, 'after 启动ChatGPT');
        // The key mask's bullets are the narrow ones, under a Chinese locale too.
        const bullets = await d.executeScript(`const probe = document.querySelector('.client-config .preview').cloneNode();
          probe.textContent = '••••'; document.querySelector('.client-config').append(probe);
          const narrow = probe.getBoundingClientRect().width;
          probe.style.fontFamily = "'Noto Sans CJK SC'"; const cjk = probe.getBoundingClientRect().width;
          probe.remove(); return { narrow, cjk };`);
        assert.ok(bullets.narrow < bullets.cjk * 0.7, `four bullets take ${bullets.narrow} px, ${bullets.cjk} px in the CJK face`);
        if (shots) {
          const file = join(world.scratch, 'started.png');
          if (grab(await d.manage().window().getRect(), file, screen.display)) keep(file, `window-${width}x${height}-${scale}-started.png`);
        }

        const files = () => [readText(join(world.codexDir, 'config.toml')), readText(join(world.codexDir, 'auth.json'))];
        const dialogTest = width === 1366 && scale === 1.5;
        if (dialogTest) {
          // Escape: the dialog goes, nothing is sent, nothing changes.
          const before = files();
          await pressReset(d);
          const dialog = await waitFor(() => dialogOf('Nurelo', screen.display), 'the reset dialog');
          assert.ok(dialog.y >= 0 && dialog.y + dialog.height <= screen.height, `the dialog ${JSON.stringify(dialog)} on the screen`);
          const file = await grabSettled(dialog, join(world.scratch, 'reset-dialog.png'), screen.display);
          keep(file, 'reset-dialog-1.5.png');
          assert.ok(answerDialog(dialog, 'dismiss', screen.display));
          await waitFor(() => !dialogOf('Nurelo', screen.display), 'the dialog to close');
          assert.equal(await messageLine(d).getText(), 'ChatGPT 已启动，已使用所选密钥。');
          assert.equal(await d.findElement(By.css('button.restore-button')).isEnabled(), true);
          assert.deepEqual(files(), before);
        }
        // OK: the reset runs.
        await pressReset(d);
        const dialog = await waitFor(() => dialogOf('Nurelo', screen.display), 'the reset dialog');
        assert.ok(answerDialog(dialog, 'accept', screen.display));
        await messageIs(d, 'ChatGPT 登录状态已重置，客户端已重新打开，请重新登录。', { error: false });
        assert.deepEqual(files(), ['cli_auth_credentials_store = "file"\n', null]);
        await assertInView(d, screen, scale, 'after the reset');

        await press(d, '#tab-claude');
        await listReady(d, 'key-group');
        await pick(d, 'key-group', '3');
        await listReady(d, 'api-key');
        await press(d, 'button.enable-button');
        await waitFor(async () => (await messageLine(d).getText()).startsWith('Claude Code 配置已保存'), 'Claude Code saved', 20000);
        await assertInView(d, screen, scale, 'after 保存 Claude Code 配置');

        // A failed action: settings that are not JSON are refused.
        writeFileSync(join(world.claudeDir, 'settings.json'), '{ not json');
        await press(d, 'button.enable-button');
        await waitFor(async () => (await messageLine(d).getAttribute('class')).includes('error'), 'the failure');
        await assertInView(d, screen, scale, 'after a failed action');
      } catch (e) {
        // What the window showed when it went wrong.
        const file = join(world.scratch, 'failed.png');
        if (grab(await d.manage().window().getRect(), file, screen.display)) keep(file, `window-failed-${width}-${scale}.png`);
        throw e;
      } finally {
        await d.quit();
        world.stop();
      }
    });
  }
}

test('a confirmation far longer than the screen scrolls inside its dialog; alert() is the same dialog with OK', { skip }, async () => {
  const screen = screens[0];
  const world = await makeWorld({ env: { DISPLAY: screen.display, GDK_DPI_SCALE: '1.5', LANG: 'zh_CN.UTF-8', LC_ALL: '' } });
  const d = await world.launch();
  try {
    await viewIs(d, '连接你的 Codex');
    const answer = () => d.executeScript('return window.__answer');
    for (const [script, key, expected] of [
      ["window.__answer = confirm('很长的确认文字。'.repeat(3000))", 'dismiss', false],
      ["window.__answer = confirm('很长的确认文字。'.repeat(3000))", 'accept', true],
      ["alert('只有一个按钮。'); window.__answer = 'alerted'", 'dismiss', 'alerted'],
    ]) {
      await d.executeScript(`window.__answer = undefined; setTimeout(() => { ${script}; }, 0)`);
      const dialog = await waitFor(() => dialogOf('Nurelo', screen.display), 'the dialog');
      assert.ok(dialog.y >= 0 && dialog.y + dialog.height <= screen.height && dialog.width <= screen.width,
        `the dialog ${JSON.stringify(dialog)} inside the ${screen.width}x${screen.height} screen`);
      if (script.startsWith('window.__answer = confirm') && key === 'dismiss') {
        keep(await grabSettled(dialog, join(world.scratch, 'long-dialog.png'), screen.display), 'long-dialog-1.5.png');
      }
      // An alert has OK alone: Tab would not move off it, so Escape answers it.
      assert.ok(answerDialog(dialog, key, screen.display));
      await waitFor(() => !dialogOf('Nurelo', screen.display), 'the dialog to close');
      assert.equal(await answer(), expected, script);
    }
  } finally {
    await d.quit();
    world.stop();
  }
});
