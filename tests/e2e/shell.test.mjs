// The shell alone, around a minimal page: the window, the embedded content,
// the bridge, local storage across runs, and what the page may open.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { By } from 'selenium-webdriver';
import { spawnSync } from 'node:child_process';
import { makeSandbox, startDriver, launch, waitFor } from './support/sandbox.mjs';
import { screenshot } from './support/world.mjs';

const binary = process.env.NURELO_SHELL_FIXTURE;
let sandbox, driverServer;

before(async () => {
  assert.ok(binary, 'NURELO_SHELL_FIXTURE names the fixture program');
  sandbox = makeSandbox();
  driverServer = await startDriver(sandbox.env);
});

after(() => {
  driverServer?.stop();
  sandbox?.remove();
});

const call = (d, cmd, args) => d.executeAsyncScript('window.call(arguments[0], arguments[1]).then(arguments[2]);', cmd, args);

test('the window shows the embedded page and carries commands both ways', async () => {
  const d = await launch(driverServer.url, binary);
  try {
    assert.equal(await d.getCurrentUrl(), 'nurelo://localhost/index.html');
    assert.equal(await d.getTitle(), 'Nurelo');
    // The style sheet, asked for with a trailing "/", was served as CSS.
    const color = await d.findElement(By.id('styled')).getCssValue('color');
    assert.equal(color, 'rgb(11, 118, 91)');
    // The origin comes from the shell, not from the page.
    assert.match(await d.findElement(By.id('origin')).getText(), /^https:\/\/[^/]+$/);

    assert.deepEqual(await call(d, 'list_group_keys', { groupId: '12' }),
      { error: '命令 list_group_keys 的参数 groupId 无效：需要整数。' });
    assert.deepEqual(await call(d, 'Login', {}), { error: '命令 Login 不存在。' });
    const answer = await call(d, 'list_group_keys', { groupId: 0 });
    assert.equal(typeof answer.error, 'string');
    assert.notEqual(answer.error, '');

    const [w, h] = await d.executeScript('return [innerWidth, innerHeight]');
    assert.deepEqual([w, h], [480, 820]);
    await screenshot(d, 'shell-window.png');
  } finally {
    await d.quit();
  }
});

test('local storage survives a restart of the program', async () => {
  let d = await launch(driverServer.url, binary);
  try {
    await d.executeScript("localStorage.setItem('bridge-test', 'kept across runs')");
  } finally {
    await d.quit();
  }
  d = await launch(driverServer.url, binary);
  try {
    assert.equal(await d.findElement(By.id('stored')).getText(), 'stored:kept across runs');
  } finally {
    await d.quit();
  }
});

test('the window cannot be made smaller than 420 x 560 but can grow', async () => {
  const d = await launch(driverServer.url, binary);
  // The page hears of a resize a moment after the window has made it (on a
  // busy machine, after setRect has answered): the size it ends at, or the
  // last one seen within 5 s.
  const size = () => d.executeScript('return [innerWidth, innerHeight]');
  const sizeWhen = async (ok) => {
    await waitFor(async () => ok(await size()), 'the page to see the resize', 5000).catch(() => {});
    return size();
  };
  try {
    await d.manage().window().setRect({ width: 200, height: 200 });
    const small = await sizeWhen(([w, h]) => w >= 420 && h >= 560);
    assert.ok(small[0] >= 420 && small[1] >= 560, `shrunk to ${small}`);
    await d.manage().window().setRect({ width: 900, height: 1000 });
    const big = await sizeWhen(([w, h]) => w > 480 && h > 820);
    assert.ok(big[0] > 480 && big[1] > 820, `grew to ${big}`);
  } finally {
    await d.quit();
  }
});

test('the page may open the recharge address and nothing else', async () => {
  const d = await launch(driverServer.url, binary);
  try {
    const site = await d.findElement(By.id('origin')).getText();
    const refused = { error: '不允许打开该地址。' };
    const open = (url) => d.executeAsyncScript('window.open_url(arguments[0]).then(arguments[1]);', url);
    for (const url of [site, `${site}/`, `${site}/purchase/`, `${site}/purchase?x=1`, `${site}/purchase#a`,
      'https://example.invalid/purchase', 'file:///etc/passwd']) {
      assert.deepEqual(await open(url), refused, url);
    }
    assert.deepEqual(await open(`${site}/purchase`), { ok: null });
    await waitFor(() => sandbox.openedUrls().length === 1, 'the stand-in browser');

    // A target="_blank" link to the recharge page goes to the default
    // browser; one to another address is refused; a plain link does not
    // navigate the window away from the embedded page.
    await d.findElement(By.id('blank-recharge')).click();
    await waitFor(() => sandbox.openedUrls().length === 2, 'the intercepted link');
    await d.findElement(By.id('blank-other')).click();
    await d.findElement(By.id('plain')).click();
    // The recharge link once more: the window decides on links in the order
    // clicked, so once this one is open the two before it were decided.
    await d.findElement(By.id('blank-recharge')).click();
    await waitFor(() => sandbox.openedUrls().length >= 3, 'the link after the refused ones');
    assert.equal(await d.getCurrentUrl(), 'nurelo://localhost/index.html');
    assert.deepEqual(sandbox.openedUrls(), [`${site}/purchase`, `${site}/purchase`, `${site}/purchase`]);
  } finally {
    await d.quit();
  }
});

test('a second launch hands over to the running window and ends', async () => {
  const d = await launch(driverServer.url, binary);
  try {
    await d.executeScript("document.title = 'first'");
    // Its page starts loading before it learns it is the second: it must
    // still end at once, leaving the one window as it was.
    const second = spawnSync(binary, [], { env: sandbox.env, timeout: 15000, encoding: 'utf8' });
    assert.equal(second.error, undefined, 'the second launch ended');
    assert.equal(second.status, 0, second.stderr);
    assert.equal(await d.getTitle(), 'first');
    assert.deepEqual(await call(d, 'Login', {}), { error: '命令 Login 不存在。' });
  } finally {
    await d.quit();
  }
});
