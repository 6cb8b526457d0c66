// A private desktop for one test file: temporary HOME and XDG directories, a
// stand-in default browser that records what it is asked to open, and a
// WebKitWebDriver whose sessions start the program inside that world.
import { spawn } from 'node:child_process';
import {
  mkdtempSync, mkdirSync, writeFileSync, readFileSync, readdirSync, existsSync, chmodSync, rmSync,
} from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { before, after } from 'node:test';
import { Builder } from 'selenium-webdriver';

export function makeSandbox() {
  const root = mkdtempSync(join(tmpdir(), 'nurelo-e2e-'));
  const dirs = {
    HOME: join(root, 'home'),
    XDG_DATA_HOME: join(root, 'data'),
    XDG_CONFIG_HOME: join(root, 'config'),
    XDG_CACHE_HOME: join(root, 'cache'),
  };
  for (const d of Object.values(dirs)) mkdirSync(d, { recursive: true });
  const opened = join(root, 'opened-urls.txt');
  const browser = join(root, 'stand-in-browser');
  writeFileSync(browser, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`);
  chmodSync(browser, 0o755);
  mkdirSync(join(dirs.XDG_DATA_HOME, 'applications'), { recursive: true });
  writeFileSync(join(dirs.XDG_DATA_HOME, 'applications', 'stand-in-browser.desktop'),
    `[Desktop Entry]\nType=Application\nName=Stand-in browser\nExec=${browser} %u\n` +
    'MimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n');
  writeFileSync(join(dirs.XDG_CONFIG_HOME, 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/https=stand-in-browser.desktop\n' +
    'x-scheme-handler/http=stand-in-browser.desktop\n');
  return {
    root,
    // No accessibility bus: nothing in these tests reads it, and it would
    // outlive the program.
    env: { ...process.env, ...dirs, NO_AT_BRIDGE: '1' },
    dirs,
    openedUrls: () => (existsSync(opened) ? readFileSync(opened, 'utf8').split('\n').filter(Boolean) : []),
    remove: () => removeWorld(root),
  };
}

// Processes still running in the world at ROOT (their environment names it).
function processesIn(root) {
  const mark = Buffer.from(`=${root}/`);
  return readdirSync('/proc').filter((pid) => {
    if (!/^\d+$/.test(pid) || Number(pid) === process.pid) return false;
    try { return readFileSync(`/proc/${pid}/environ`).includes(mark); } catch { return false; }
  });
}

// The web view's processes end a moment after the program and may still be
// writing their caches (Mesa's shader cache, with GL compositing on): the
// world is removed once they have gone.
function removeWorld(root) {
  const pause = new Int32Array(new SharedArrayBuffer(4));
  for (const end = Date.now() + 30000; processesIn(root).length > 0 && Date.now() < end;) Atomics.wait(pause, 0, 0, 100);
  rmSync(root, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
    s.on('error', reject);
  });
}

// A WebKitWebDriver on a free port, once it answers. The port is free when
// chosen, but another program may take it before the driver does: then the
// driver ends, and another port is tried.
export async function startDriver(env) {
  for (let attempt = 1; ; attempt++) {
    const port = await freePort();
    const proc = spawn('WebKitWebDriver', [`--port=${port}`], { env, stdio: 'ignore' });
    const ended = () => proc.exitCode !== null || proc.signalCode !== null;
    const url = `http://127.0.0.1:${port}`;
    const answered = await waitFor(async () => {
      if (ended()) return 'ended';
      try {
        return (await fetch(`${url}/status`)).ok && 'ready';
      } catch {
        return false;  // not listening yet
      }
    }, `WebKitWebDriver on port ${port}`, 20000);
    // Ours that answered, not another program on a port it lost.
    if (answered === 'ready' && !ended()) return { url, stop: () => proc.kill() };
    if (attempt === 3) throw new Error(`WebKitWebDriver ended at once ${attempt} times (exit ${proc.exitCode ?? proc.signalCode})`);
  }
}

// One run of the program, driven through WebDriver; quitting the session
// closes the window and ends the program.
export async function launch(driverUrl, binary) {
  return new Builder()
    .usingServer(driverUrl)
    .withCapabilities({ browserName: 'Nurelo', 'webkitgtk:browserOptions': { binary, args: ['--automation'] } })
    .build();
}

export async function waitFor(check, what, timeoutMs = 10000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// A sandbox and a WebKitWebDriver for the whole of one test file, set up
// before its first test and removed after its last.
export function sandboxPerFile() {
  const world = {};
  before(async () => {
    world.sandbox = makeSandbox();
    world.driver = await startDriver(world.sandbox.env);
  });
  after(() => {
    world.driver?.stop();
    world.sandbox?.remove();
  });
  return world;
}
