// A locked keyring in the window: signing in raises the keyring's own unlock
// prompt (gnome-keyring's prompter); the password typed there lets the
// sign-in finish, and a dismissed prompt shows the keychain's message.
// Runs in a private world of its own, whose keyring password it knows.
import { spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { fileURLToPath } from 'node:url';
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import {
  makeWorld, messageIs, viewIs, screenshot, storedToken, repoPath, waitFor,
} from './support/world.mjs';
import { signIn } from './support/steps.mjs';
import { wayland, x11Only } from './support/display.mjs';

// gnome-keyring's prompter is another program's window, answered by typing
// into it with xdotool. Under sway, wtype's virtual keyboard reached the
// compositor but not the prompter here, so the Wayland run skips these.
const onlyX11 = x11Only('the unlock prompt is answered by typing into it with xdotool');

if (!wayland && !process.env.NURELO_E2E_KEYRING_PASSWORD) {
  const password = randomBytes(12).toString('hex');
  const run = spawnSync(repoPath('tests/support/test-session.sh'), [process.execPath, fileURLToPath(import.meta.url)], {
    stdio: 'inherit',
    env: { ...process.env, TANDREL_TEST_KEYRING_PASSWORD: password, NURELO_E2E_KEYRING_PASSWORD: password },
  });
  process.exit(run.status ?? 1);
}

const KEYRING_PASSWORD = process.env.NURELO_E2E_KEYRING_PASSWORD;
const SIGN_IN = '连接你的 Codex';
const EMAIL = 'demo@nurelo.example';
const PASSWORD = 'nurelo-demo';
let world;

function busCall(method, ...args) {
  const r = spawnSync('gdbus', ['call', '--session', '--dest', 'org.freedesktop.secrets',
    '--object-path', '/org/freedesktop/secrets', '--method', `org.freedesktop.Secret.Service.${method}`, ...args],
  { encoding: 'utf8', timeout: 10000 });
  if (r.status !== 0) throw new Error(`${method}: ${r.stderr}`);
  return r.stdout;
}

function lockKeyring() {
  const collection = /objectpath '([^']+)'/.exec(busCall('ReadAlias', 'default'))[1];
  busCall('Lock', `['${collection}']`);
}

// The prompter's window, once it is shown.
function promptWindow() {
  const r = spawnSync('xdotool', ['search', '--onlyvisible', '--name', 'Unlock'], { encoding: 'utf8' });
  return r.status === 0 ? r.stdout.trim().split('\n')[0] : null;
}

function keys(...args) {
  const r = spawnSync('xdotool', args, { encoding: 'utf8', timeout: 10000 });
  if (r.status !== 0) throw new Error(`xdotool ${args.join(' ')}: ${r.stderr}`);
}

// Locks the keyring, starts the program and signs in, up to the unlock
// prompt, which then has the keyboard.
async function signInUpToThePrompt() {
  lockKeyring();
  const d = await world.launch();
  try {
    await viewIs(d, SIGN_IN);
    await signIn(d, EMAIL, PASSWORD);
    const prompt = await waitFor(promptWindow, 'the unlock prompt', 20000);
    keys('windowfocus', '--sync', prompt);
    return d;
  } catch (e) {
    await d.quit();
    throw e;
  }
}

before(async () => {
  if (!wayland) world = await makeWorld();
});

after(() => world?.stop());

test('a dismissed unlock prompt shows the keychain message and signs nobody in', onlyX11, async () => {
  const d = await signInUpToThePrompt();
  try {
    await screenshot(d, 'keyring-prompt.png');
    keys('key', 'Escape');
    await messageIs(d, '无法保存到系统密钥环（-128），请解锁密钥环并允许访问。', { error: true });
    await waitFor(() => !promptWindow(), 'the prompt to close');
    await viewIs(d, SIGN_IN);
  } finally {
    await d.quit();
  }
  assert.equal(storedToken(), null);
});

test('the password typed into the unlock prompt lets the sign-in finish', onlyX11, async () => {
  const d = await signInUpToThePrompt();
  try {
    keys('type', '--delay', '20', KEYRING_PASSWORD);
    keys('key', 'Return');
    await viewIs(d, EMAIL, 30000);
    await messageIs(d, '已连接到账户。', { error: false });
  } finally {
    await d.quit();
  }
  assert.ok(storedToken(), 'the session is in the keyring');
});
