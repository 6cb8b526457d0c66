// One row of the desktop matrix (matrix.mjs), inside the row's private world
// (tests/support/test-session.sh --provider P) on the row's display: a person signs
// in with "remember" (保存账号和密码), restarts the program, finds the session
// restored and signs out. Without a Secret Service the sign-in fails with a
// message and nothing is kept. At every step the page has its own size
// (480 x 820 CSS px) whatever the text scale: nothing is cut off at the
// right and the message line at its foot is in view.
//   MATRIX_ROW       the row's name (screenshots are named after it)
//   MATRIX_PROVIDER  gnome | kwallet | keepassxc | none
//   MATRIX_SCALE     the text scale; MATRIX_SCALE_BY gdk (GDK_DPI_SCALE) or
//                    gnome (GNOME's text-scaling-factor, read through GSettings)
import { spawnSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { Key } from 'selenium-webdriver';
import { actOn, makeWorld, messageIs, messageLine, viewIs, screenshot, storedToken, waitFor } from '../support/world.mjs';
import { signInForm } from '../support/steps.mjs';

const row = process.env.MATRIX_ROW ?? 'row';
const provider = process.env.MATRIX_PROVIDER ?? 'gnome';
const scale = Number(process.env.MATRIX_SCALE ?? '1');
const scaleBy = process.env.MATRIX_SCALE_BY ?? 'gdk';
const SIGN_IN = '连接你的 Codex';
const EMAIL = 'demo@nurelo.example';
const PASSWORD = 'nurelo-demo';
let world;

before(async () => {
  const env = {};
  if (scale !== 1 && scaleBy === 'gdk') env.GDK_DPI_SCALE = String(scale);
  if (scale !== 1 && scaleBy === 'gnome') env.GSETTINGS_BACKEND = 'keyfile';
  world = await makeWorld({ env, anyKeyring: true });
  if (scale !== 1 && scaleBy === 'gnome') {
    // What GNOME's Settings > Accessibility > Large Text writes.
    const dir = join(world.sandbox.dirs.XDG_CONFIG_HOME, 'glib-2.0/settings');
    mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, 'keyfile'), `[org/gnome/desktop/interface]\ntext-scaling-factor=${scale}\n`);
  }
});

after(() => world?.stop());

// The page at its own size, nothing cut off at the right, the message line
// at its foot in view. The window is the page's size times the text scale:
// the scale did reach the program.
async function pageFits(d, step) {
  const page = await d.executeScript(`const foot = document.querySelector('p.message').getBoundingClientRect();
    return { width: innerWidth, height: innerHeight, scrollWidth: document.documentElement.scrollWidth,
             footTop: foot.top, footBottom: foot.bottom };`);
  assert.deepEqual([page.width, page.height], [480, 820], `${step}: the page's size`);
  assert.ok(page.scrollWidth <= page.width, `${step}: ${page.scrollWidth} CSS px wide in a ${page.width} px view`);
  assert.ok(page.footTop >= 0 && page.footBottom <= page.height,
    `${step}: the message line is at ${page.footTop}..${page.footBottom} in a ${page.height} px view`);
  const rect = await d.manage().window().getRect();
  assert.equal(rect.width, Math.ceil(480 * scale - 1e-9), `${step}: the window's width at text scale ${scale}`);
}

// The form filled and sent from the keyboard, as a person may: WebDriver's
// pointer clicks land at unzoomed positions in a page that the text scale
// zooms (WebKitWebDriver), so the rows use keys throughout.
async function signIn(d, email, password) {
  await actOn(d, 'input[type=email]', (field) => field.sendKeys(email));
  await actOn(d, 'input[type=password]', (field) => field.sendKeys(password));
  await actOn(d, '.remember-option input[type=checkbox]', (box) => box.sendKeys(Key.SPACE));
  await waitFor(async () => (await signInForm(d)).remember, 'the "remember" box ticked');
  await actOn(d, 'input[type=password]', (field) => field.sendKeys(Key.ENTER));
}

// What the Secret Service says of itself, for a step that waited on it:
// which process holds the name and whether each collection is locked (a
// locked one means the program is waiting on the provider's own dialog).
function keyringState() {
  const ask = (dest, path, iface, member, ...args) => spawnSync('dbus-send',
    ['--session', '--print-reply=literal', '--reply-timeout=5000', `--dest=${dest}`, path, `${iface}.${member}`, ...args],
    { encoding: 'utf8', timeout: 10000 }).stdout?.trim() ?? '';
  const property = (path, iface, name) => ask('org.freedesktop.secrets', path, 'org.freedesktop.DBus.Properties', 'Get',
    `string:${iface}`, `string:${name}`).split(/\s+/).filter((w) => w && w !== 'variant' && w !== 'array' && w !== '[' && w !== ']');
  const owner = ask('org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus', 'GetConnectionUnixProcessID',
    'string:org.freedesktop.secrets').split(/\s+/).pop();
  if (!owner) return 'no process owns org.freedesktop.secrets';
  const collections = property('/org/freedesktop/secrets', 'org.freedesktop.Secret.Service', 'Collections')
    .map((c) => `${c} locked=${property(c, 'org.freedesktop.Secret.Collection', 'Locked').pop()}`);
  let name = '?';
  try { name = readFileSync(`/proc/${owner}/comm`, 'utf8').trim(); } catch { /* gone meanwhile */ }
  return `org.freedesktop.secrets is ${name} (pid ${owner}); ${collections.join(', ') || 'no collections'}`;
}

// A view, or the message line that says why it did not come, and the
// keyring's state.
const reach = (d, view, timeoutMs) => viewIs(d, view, timeoutMs).catch(async (e) => {
  throw new Error(`${e.message}; the message line reads "${await messageLine(d).getText()}"; ${keyringState()}`);
});

const keeps = provider !== 'none';
// Longer than the program's own longest wait (a relay or proxy that falls
// silent is given up after 60 s), so that a view that does not come leaves
// the program's own message on the line.
const SIGNED_IN_MS = 90000;

test(`${row}: sign in with "remember", restart, restored, sign out`, { skip: !keeps && 'no keyring in this row' }, async () => {
  let d = await world.launch();
  try {
    await viewIs(d, SIGN_IN, 30000);
    await pageFits(d, 'sign-in');
    await signIn(d, EMAIL, PASSWORD);
    await reach(d, EMAIL, SIGNED_IN_MS);
    await messageIs(d, '已连接到账户。', { error: false });
    await pageFits(d, 'signed in');
    // Looked up through the provider by another client: KWallet's answer
    // can lag the program's own save by a moment.
    await waitFor(async () => storedToken() !== null, 'the session in the keyring');
  } finally {
    await d.quit();
  }

  d = await world.launch();
  try {
    await reach(d, EMAIL, SIGNED_IN_MS);
    await messageIs(d, '已恢复登录会话。', { error: false });
    await pageFits(d, 'restored');
    await screenshot(d, `${row}-restored.png`);
    await actOn(d, 'button[aria-label="退出登录"]', (button) => button.sendKeys(Key.ENTER));
    await viewIs(d, SIGN_IN, 30000);
    assert.deepEqual(await signInForm(d), { email: EMAIL, password: '', remember: true });
    await pageFits(d, 'signed out');
    await screenshot(d, `${row}-signed-out.png`);
  } finally {
    await d.quit();
  }
  assert.equal(storedToken(), null, 'sign-out forgot the session');
});

test(`${row}: without a Secret Service, sign-in fails with a message and nothing is kept`,
  { skip: keeps && 'this row has a keyring' }, async () => {
    let d = await world.launch();
    try {
      await viewIs(d, SIGN_IN, 30000);
      await pageFits(d, 'sign-in');
      await signIn(d, EMAIL, PASSWORD);
      await waitFor(async () => (await messageLine(d).getAttribute('class')).split(' ').includes('error'),
        'the failure message', 90000);
      const text = await messageLine(d).getText();
      process.stdout.write(`# ${row}: the message reads "${text}"\n`);
      assert.notEqual(text, '');
      await viewIs(d, SIGN_IN);
      await pageFits(d, 'refused');
      await screenshot(d, `${row}-refused.png`);
    } finally {
      await d.quit();
    }
    d = await world.launch();
    try {
      // Nothing restored, nothing remembered.
      await viewIs(d, SIGN_IN, 30000);
      await messageIs(d, world.origin, { error: false });
      assert.deepEqual(await signInForm(d), { email: '', password: '', remember: false });
    } finally {
      await d.quit();
    }
  });
