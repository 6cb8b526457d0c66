// Signing in and out in the real window, as a person does it, against the
// reference relay; and what the program leaves behind afterwards.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { By } from 'selenium-webdriver';
import {
  makeWorld, messageIs, viewIs, screenshot, storedToken, scanSandbox, press, ready,
} from './support/world.mjs';
import { signIn, signInForm } from './support/steps.mjs';

const SIGN_IN = '连接你的 Codex';
const EMAIL = 'demo@nurelo.example';
const PASSWORD = 'nurelo-demo';
let world;
const tokens = [];

before(async () => {
  world = await makeWorld();
});

after(() => world?.stop());

test('with nothing stored: the sign-in view; a malformed address never leaves the form; a wrong password is refused', async () => {
  const d = await world.launch();
  try {
    await viewIs(d, SIGN_IN);
    const form = await signInForm(d);
    assert.deepEqual(form, { email: '', password: '', remember: false });
    // Nothing to show yet: the message line names the service.
    await messageIs(d, world.origin, { error: false });
    await screenshot(d, 'signin-empty.png');

    const email = await ready(d, 'input[type=email]');
    const password = await ready(d, 'input[type=password]');
    const submit = await ready(d, 'button[type=submit]');
    const before = world.gate.connections;
    await email.sendKeys('demo.nurelo.example');
    await password.sendKeys(PASSWORD);
    await submit.click();
    // The web view's own validation stopped it: the field is invalid and the
    // page's sign-in never started.
    assert.equal(await email.getAttribute('validationMessage') !== '', true);
    assert.equal(await d.executeScript('return document.querySelector("input[type=email]").validity.typeMismatch'), true);
    assert.equal(await submit.getText(), '登录');
    await messageIs(d, world.origin, { error: false });
    await screenshot(d, 'signin-malformed.png');

    // A well-formed address with the wrong password reaches the relay, whose
    // message shows unchanged; the password field is emptied.
    await email.clear();
    await email.sendKeys(EMAIL);
    await password.clear();
    await password.sendKeys('not-the-password');
    await submit.click();
    await messageIs(d, '邮箱或密码错误。', { error: true });
    assert.deepEqual(await signInForm(d), { email: EMAIL, password: '', remember: false });
    // Exactly one connection for both attempts: the malformed one sent nothing.
    assert.equal(world.gate.connections, before + 1);
    await screenshot(d, 'signin-wrong-password.png');
  } finally {
    await d.quit();
  }
});

test('remembered sign-in: restored at the next start; sign-out keeps the address and forgets the rest', async () => {
  let d = await world.launch();
  try {
    await viewIs(d, SIGN_IN);
    await signIn(d, EMAIL, PASSWORD, { remember: true, submit: false });
    await screenshot(d, 'signin-filled.png');
    await press(d, 'button[type=submit]');
    await viewIs(d, EMAIL);
    await messageIs(d, '已连接到账户。', { error: false });
    tokens.push(storedToken());
    assert.ok(tokens[0], 'the session is in the keyring');
  } finally {
    await d.quit();
  }

  // The restore waits on the relay while the restoring view shows.
  const release = world.gate.hold();
  d = await world.launch();
  try {
    await viewIs(d, '正在恢复登录...');
    assert.equal(await d.findElement(By.css('.login-view .subtle')).getText(), '正在验证本机加密会话。');
    assert.equal((await d.findElements(By.css('input, button'))).length, 0, 'the restoring view has no controls');
    await screenshot(d, 'restoring.png');
    release();
    await viewIs(d, EMAIL);
    await messageIs(d, '已恢复登录会话。', { error: false });
    await screenshot(d, 'restored.png');

    await press(d, 'button[aria-label="退出登录"]');
    await viewIs(d, SIGN_IN);
    assert.deepEqual(await signInForm(d), { email: EMAIL, password: '', remember: true });
    await messageIs(d, world.origin, { error: false });
    await screenshot(d, 'signed-out.png');
  } finally {
    release();
    await d.quit();
  }

  // Sign-out forgot the session and the credentials.
  assert.equal(storedToken(), null);
  d = await world.launch();
  try {
    await viewIs(d, SIGN_IN);
    assert.deepEqual(await signInForm(d), { email: '', password: '', remember: false });
    await messageIs(d, world.origin, { error: false });
  } finally {
    await d.quit();
  }
});

test('no password or token is left where it does not belong', async () => {
  const leaks = scanSandbox(world, [PASSWORD, ...tokens]);
  assert.deepEqual(leaks, []);
});
