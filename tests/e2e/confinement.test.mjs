// Where the web view's process lives: WebKit's sandbox, in the real window
// around the real page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import {
  closeSync, existsSync, mkdirSync, openSync, readFileSync, readdirSync, readlinkSync, realpathSync, writeFileSync,
} from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { makeSandbox } from './support/sandbox.mjs';
import { makeWorld, waitFor } from './support/world.mjs';
import { wayland } from './support/display.mjs';

let world;

before(async () => {
  world = await makeWorld();
});

after(() => {
  world?.stop();
});

// The program's processes by pid: the program itself and every descendant.
function descendants(root) {
  const parent = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const ppid = /^PPid:\s*(\d+)/m.exec(readFileSync(`/proc/${entry}/status`, 'utf8'));
      if (ppid) parent.set(Number(entry), Number(ppid[1]));
    } catch { /* gone */ }
  }
  const within = (pid) => {
    for (let p = pid; p > 1; p = parent.get(p) ?? 0) if (p === root) return true;
    return false;
  };
  return [...parent.keys()].filter(within);
}

const comm = (pid) => {
  try { return readFileSync(`/proc/${pid}/comm`, 'utf8').trim(); } catch { return ''; }
};

test('the web process runs in namespaces of its own, in a file system that holds no ~/.codex', async () => {
  // Something to find: the user's Codex and Claude Code folders with keys in them.
  mkdirSync(world.codexDir, { recursive: true });
  writeFileSync(join(world.codexDir, 'auth.json'), '{"OPENAI_API_KEY": "sk-not-for-the-page"}\n');
  mkdirSync(world.claudeDir, { recursive: true });
  writeFileSync(join(world.claudeDir, 'settings.json'), '{"env": {"ANTHROPIC_AUTH_TOKEN": "sk-not-for-the-page"}}\n');
  const d = await world.launch();
  try {
    await waitFor(() => d.executeScript("return document.querySelector('h1') !== null"), 'the page');
    const program = Number(readFileSync(join(world.scratch, 'program.pid'), 'utf8'));
    const webProcesses = () => descendants(program).filter((p) => comm(p).startsWith('WebKitWebProces'));
    const web = await waitFor(() => webProcesses().length > 0 && webProcesses(), 'the web process');
    assert.equal(web.length, 1, `web processes: ${web}`);
    const [pid] = web;
    // Its own mounts, processes and network (it has none: the network
    // process fetches for it).
    for (const ns of ['mnt', 'pid', 'net']) {
      assert.notEqual(readlinkSync(`/proc/${pid}/ns/${ns}`), readlinkSync(`/proc/${program}/ns/${ns}`), ns);
    }
    // Seen from outside, through the process's own root.
    for (const path of [world.codexDir, world.claudeDir, world.home]) {
      assert.equal(existsSync(path), true);
      assert.equal(existsSync(`/proc/${pid}/root${path}`), false, `${path} is visible to the web process`);
    }
    // Standard error said nothing about running unconfined.
    assert.doesNotMatch(readFileSync(world.programOutput[1], 'utf8'), /sandbox/);
  } finally {
    await d.quit();
  }
});

// Building that machine takes root: the namespace's id maps and the sandbox's owner.
const asRoot = { skip: process.getuid() !== 0 && 'needs root' };

test('where bubblewrap cannot start, the window still opens and standard error says so once', asRoot, async () => {
  // The program as nobody, in a user namespace that may create no other.
  const box = makeSandbox();
  const noUserns = join(dirname(fileURLToPath(import.meta.url)), 'support/no-userns.sh');
  spawnSync('chown', ['-R', '65534:65534', box.root]);
  const errFile = join(box.root, 'program.err');
  const err = openSync(errFile, 'w');
  // No session bus for nobody: the program runs without one (a non-unique
  // application, no keyring); the page reports its first paint on stderr.
  const env = { ...box.env, NURELO_DEV_REPORT_FIRST_PAINT: '1' };
  delete env.DBUS_SESSION_BUS_ADDRESS;
  // Nobody cannot enter our runtime folder: the compositor's own socket,
  // which is open to every user (scripts/with-wayland.sh).
  if (wayland) env.WAYLAND_DISPLAY = realpathSync(resolve(process.env.XDG_RUNTIME_DIR, process.env.WAYLAND_DISPLAY));
  const program = spawn(noUserns, [process.env.NURELO_BIN], { env, stdio: ['ignore', 'ignore', err] });
  closeSync(err);
  try {
    const stderr = () => readFileSync(errFile, 'utf8');
    await waitFor(() => /first-paint-ms \d+/.test(stderr()) || program.exitCode !== null, 'the first paint', 30000);
    assert.equal(program.exitCode, null, `the program ended: ${stderr()}`);
    // The notice comes before the web context is made, so before the web
    // process that painted; it is there by now, once.
    const web = await waitFor(() => {
      const found = descendants(program.pid).filter((p) => comm(p).startsWith('WebKitWebProces'));
      return found.length > 0 && found;
    }, 'the web process');
    const notices = stderr().split('\n').filter((line) => /sandbox/.test(line));
    assert.deepEqual(notices,
      ["nurelo: WebKit's sandbox cannot start on this system; the web view runs without it"]);
    // And it is what it says: the web process shares the program's mounts.
    assert.equal(web.length, 1);
    const [main] = descendants(program.pid).filter((p) => comm(p) === 'nurelo');
    assert.equal(readlinkSync(`/proc/${web[0]}/ns/mnt`), readlinkSync(`/proc/${main}/ns/mnt`));
  } finally {
    program.kill('SIGTERM');
    await waitFor(() => program.exitCode !== null || program.signalCode !== null, 'the program to end');
    box.remove();
  }
});
