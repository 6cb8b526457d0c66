// The desktop's dark style in the real window: the settings portal's
// color-scheme (a stand-in of xdg-desktop-portal's Settings interface on the
// private session bus, tools/portal-sim) read at start and followed while the
// window is open; GTK's own dark settings where there is no portal; light
// where the portal is absent or answers nonsense. The page is asked what it
// sees (prefers-color-scheme and its ground), the menu bar is looked at on
// the screen.
import { spawn, spawnSync } from 'node:child_process';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { grab, wayland, windowArea } from './support/display.mjs';
import { choose, listReady, makeWorld, screenshot, viewIs, waitFor } from './support/world.mjs';
import { signIn } from './support/steps.mjs';

const SIGN_IN = '连接你的 Codex';
const DARK_GROUND = 'rgb(20, 29, 25)';
const LIGHT_GROUND = 'rgb(248, 250, 248)';
let world;

before(async () => {
  assert.ok(process.env.PORTAL_SIM_BIN, 'PORTAL_SIM_BIN names the stand-in portal (see the Makefile)');
  world = await makeWorld();
});
after(() => world?.stop());

// The stand-in portal, owning org.freedesktop.portal.Desktop until stopped.
async function startPortal(args) {
  const proc = spawn(process.env.PORTAL_SIM_BIN, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  let out = '';
  proc.stdout.on('data', (chunk) => { out += chunk; });
  await waitFor(() => out.includes('ready\n') || proc.exitCode !== null, 'the stand-in portal');
  assert.ok(out.includes('ready\n'), 'the stand-in portal owns its name');
  return {
    async set(value) {
      const seen = `changed ${value}\n`;
      const count = out.split(seen).length;
      proc.stdin.write(`color-scheme ${value}\n`);
      await waitFor(() => out.split(seen).length > count, 'the portal to signal the change');
    },
    async stop() {
      proc.stdin.end();
      await waitFor(() => proc.exitCode !== null, 'the stand-in portal to end');
    },
  };
}

// What the page sees: whether it is asked for dark, and the shell's ground.
const pageStyle = (d) => d.executeScript(
  `return [matchMedia('(prefers-color-scheme: dark)').matches,
           getComputedStyle(document.querySelector('.shell')).backgroundColor];`);

async function styleIs(d, dark) {
  const want = [dark, dark ? DARK_GROUND : LIGHT_GROUND];
  await waitFor(async () => JSON.stringify(await pageStyle(d)) === JSON.stringify(want),
    `the page in ${dark ? 'dark' : 'light'}`, 5000)
    .catch(async (e) => { throw new Error(`${e.message}; it shows ${JSON.stringify(await pageStyle(d))}`); });
}

// The brightness (0 to 255) of the menu bar, at the window's top left.
async function menuBarBrightness(d) {
  const file = join(world.scratch, 'menubar.png');
  const rect = windowArea(await d.getTitle(), await d.manage().window().getRect());
  assert.ok(grab({ x: rect.x + 4, y: rect.y + 4, width: 1, height: 1 }, file), 'the menu bar grabbed');
  const r = spawnSync('/usr/bin/convert', [file, '-colorspace', 'Gray', '-format', '%[fx:int(255*p{0,0}.r)]', 'info:'],
    { encoding: 'utf8' });
  return Number(r.stdout);
}

function setGtkSettings(lines) {
  const dir = join(world.sandbox.dirs.XDG_CONFIG_HOME, 'gtk-3.0');
  rmSync(dir, { recursive: true, force: true });
  if (!lines) return;
  mkdirSync(dir, { recursive: true });
  writeFileSync(join(dir, 'settings.ini'), `[Settings]\n${lines.join('\n')}\n`);
}

test('the portal prefers dark: the page and the menu bar are dark from the start, and follow a switch at once', async () => {
  const portal = await startPortal(['--color-scheme', '1']);
  const d = await world.launch();
  try {
    await viewIs(d, SIGN_IN);
    await styleIs(d, true);
    await screenshot(d, 'dark-signin.png');
    const dark = await menuBarBrightness(d);
    assert.ok(dark < 100, `the menu bar is dark: ${dark}`);

    // The desktop switches to light and back while the window is open: no
    // reload, the form keeps what was typed.
    await d.executeScript("document.querySelector('input[type=email]').value = 'kept@example.com'");
    await portal.set(0);
    await styleIs(d, false);
    const light = await menuBarBrightness(d);
    assert.ok(light > 180, `the menu bar is light: ${light}`);
    await portal.set(1);
    await styleIs(d, true);
    assert.equal(await d.executeScript("return document.querySelector('input[type=email]').value"), 'kept@example.com');

    await signIn(d, 'demo@nurelo.example', 'nurelo-demo');
    await viewIs(d, 'demo@nurelo.example');
    await listReady(d, 'key-group');
    await choose(d, 'key-group', '1');
    await listReady(d, 'api-key');
    await screenshot(d, 'dark-chatgpt.png');
  } finally {
    await d.quit();
    await portal.stop();
  }
});

test('what the window shows for each portal answer and GTK setting', async () => {
  const cases = [
    { name: 'no portal, GTK as it comes', portal: null, dark: false },
    { name: 'no portal, GTK prefers dark', portal: null, gtk: ['gtk-application-prefer-dark-theme=1'], dark: true },
    // Under Wayland GTK takes the theme's name from GSettings
    // (org.gnome.desktop.interface gtk-theme), not from settings.ini.
    ...(wayland ? [] : [{ name: 'no portal, a theme named "-dark"', portal: null, gtk: ['gtk-theme-name=Adwaita-dark'], dark: true }]),
    { name: 'the portal has no preference', portal: ['--color-scheme', '0'], dark: false },
    { name: 'the portal prefers light', portal: ['--color-scheme', '2'], dark: false },
    { name: 'an older portal (Read alone) prefers dark', portal: ['--version', '1', '--color-scheme', '1'], dark: true },
    { name: 'the portal answers dark with the wrong type', portal: ['--wrong-type', '--color-scheme', '1'], dark: false },
  ];
  for (const c of cases) {
    setGtkSettings(c.gtk);
    const portal = c.portal && await startPortal(c.portal);
    const d = await world.launch();
    try {
      // Signed in or not, as the last run left it.
      await waitFor(() => d.executeScript("return !!document.querySelector('.shell h1')"), 'a view');
      await styleIs(d, c.dark).catch((e) => { throw new Error(`${c.name}: ${e.message}`); });
    } finally {
      await d.quit();
      await portal?.stop();
      setGtkSettings(null);
    }
  }
});
