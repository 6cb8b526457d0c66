// The whole world of one test file around the real program: a sandboxed
// desktop (support/sandbox.mjs), the reference relay, the stand-in desktop
// client registered in the sandbox, and a wrapper that keeps the program's
// standard output and error in files for the secret scan.
import { spawn, spawnSync } from 'node:child_process';
import {
  chmodSync, existsSync, mkdirSync, readFileSync, readdirSync, readlinkSync, statSync, writeFileSync,
} from 'node:fs';
import { request } from 'node:https';
import { connect, createServer } from 'node:net';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { makeSandbox, startDriver, launch, waitFor } from './sandbox.mjs';
import { grab, wayland, windowArea } from './display.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, '../../..');

// The build's application id (".Devel" for a developer build) and its object
// path on the session bus.
export const APP_ID = process.env.NURELO_APP_ID ?? 'com.nurelo.tandrel';
export const APP_PATH = `/${APP_ID.replaceAll('.', '/')}`;
export const repoPath = (path) => join(repo, path);

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} must name the built program (see the Makefile's test-e2e rule)`);
  return value;
}

async function startRelay(dir, seed) {
  const ready = join(dir, 'relay-origin');
  const ca = join(dir, 'relay-ca.pem');
  const control = join(dir, 'relay-control');
  const proc = spawn(required('RELAY_SIM_BIN'),
    ['--port', '0', '--ca-out', ca, '--ready-file', ready, '--control-file', control, '--seed', seed],
    { stdio: 'ignore' });
  let exited = false;
  proc.on('exit', () => { exited = true; });
  await waitFor(() => exited || (existsSync(ready) && existsSync(control)), 'the reference relay');
  if (exited) throw new Error('the reference relay did not start');
  return {
    origin: readFileSync(ready, 'utf8').trim(), ca, control: readFileSync(control, 'utf8').trim(), stop: () => proc.kill(),
  };
}

// The reference relay's control (tools/relay-sim/relay_sim.hpp): what a
// change on the relay's side, made while the program runs, looks like.
function relayControl(relay, what, body) {
  return new Promise((done, fail) => {
    const req = request(new URL(`/_control/${what}`, relay.origin), {
      method: 'POST', ca: readFileSync(relay.ca), headers: { 'X-Relay-Sim-Control': relay.control },
    }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => { text += chunk; });
      res.on('end', () => (res.statusCode === 200 ? done() : fail(new Error(`relay control ${what}: ${text}`))));
    });
    req.on('error', fail);
    req.end(JSON.stringify(body ?? {}));
  });
}

// A TCP relay in front of the reference relay, which the program is pointed
// at: it counts the program's connections (one per command that reaches the
// relay) and can hold new ones back, so a test can look at the page while a
// request is on its way. TLS passes through unchanged.
async function startGate(target) {
  const upstream = new URL(target);
  let held = false;
  const waiting = [];
  const gate = {
    connections: 0,
    hold() {
      held = true;
      return () => {
        held = false;
        for (const go of waiting.splice(0)) go();
      };
    },
  };
  const open = new Set();
  const server = createServer((socket) => {
    gate.connections += 1;
    open.add(socket);
    socket.on('close', () => open.delete(socket));
    socket.pause();
    const go = () => {
      const peer = connect(Number(upstream.port), upstream.hostname, () => {
        socket.pipe(peer);
        peer.pipe(socket);
        socket.resume();
      });
      for (const [a, b] of [[socket, peer], [peer, socket]]) {
        a.on('error', () => b.destroy());
        a.on('close', () => b.destroy());
      }
    };
    if (held) waiting.push(go);
    else go();
  });
  await new Promise((done) => server.listen(0, '127.0.0.1', done));
  gate.origin = `https://127.0.0.1:${server.address().port}`;
  gate.stop = () => {
    server.close();
    for (const socket of open) socket.destroy();
  };
  return gate;
}

// Processes whose executable is FILE (the stand-in client), by pid.
export function pidsOf(file) {
  const pids = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (readlinkSync(`/proc/${entry}/exe`) !== file) continue;
      const state = /^State:\s*(\S)/m.exec(readFileSync(`/proc/${entry}/status`, 'utf8'));
      if (state && state[1] !== 'Z') pids.push(Number(entry));
    } catch { /* gone, or not ours to read */ }
  }
  return pids;
}

// One HTTPS JSON call to the relay, as a second client of the same account
// would make it; the tests use it to look at the relay's side of a flow.
function relayCall(relay, method, path, token, body) {
  return new Promise((done, fail) => {
    const url = new URL(`/api/v1${path}`, relay.origin);
    const req = request(url, {
      method,
      ca: readFileSync(relay.ca),
      headers: { 'Content-Type': 'application/json', ...(token ? { Authorization: `Bearer ${token}` } : {}) },
    }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => { text += chunk; });
      res.on('end', () => {
        try { done(JSON.parse(text)); } catch (e) { fail(e); }
      });
    });
    req.on('error', fail);
    req.end(body ? JSON.stringify(body) : undefined);
  });
}

// The program's keychain items live in the session's keyring, which every
// test file of one run shares: each world starts with none of them.
function clearKeyring() {
  secretTool(['clear', 'service', 'com.nurelo.tandrel']);
}

// secret-tool, again when the provider refused its session: KWallet refuses
// about one transfer key in 256, and each run draws a new one.
function secretTool(args) {
  let r;
  for (let attempt = 0; attempt < 4; attempt++) {
    r = spawnSync('secret-tool', args, { encoding: 'utf8', timeout: 10000 });
    if (r.status === 0 || !r.stderr) break;
  }
  return r;
}

// ENV adds to the program's environment (a display, a scale). ANY_KEYRING
// takes whichever Secret Service the session has (another provider, or none).
export async function makeWorld({
  seed = join(repo, 'tools/relay-sim/demo-seed.json'), env: extra = {}, anyKeyring = false, client = true,
} = {}) {
  // Never near the user's own keyring, home or display.
  if (process.env.TANDREL_TEST_SESSION !== '1' || (!anyKeyring && process.env.TANDREL_TEST_KEYRING !== 'unlocked')) {
    throw new Error('run inside tests/support/test-session.sh (private D-Bus session, unlocked keyring)');
  }
  clearKeyring();
  const sandbox = makeSandbox();
  const scratch = join(sandbox.root, 'outside');  // the harness's own files, not the program's
  mkdirSync(scratch);
  const relay = await startRelay(scratch, seed);
  const gate = await startGate(relay.origin);

  const dataHome = sandbox.dirs.XDG_DATA_HOME;
  // Without `client`, no desktop app at all: the Codex CLI alone.
  let clientExe = null;
  if (client) {
    const installed = spawnSync(join(repo, 'tools/fake-client/install.sh'),
      [dataHome, '--binary', required('FAKE_CLIENT_BIN')], { encoding: 'utf8' });
    if (installed.status !== 0) throw new Error(`install.sh failed: ${installed.stderr}`);
    clientExe = installed.stdout.trim();
  }

  // The program's own output goes to files, and its pid to a third one.
  const out = join(scratch, 'program.out');
  const errOut = join(scratch, 'program.err');
  const pidFile = join(scratch, 'program.pid');
  const wrapper = join(scratch, 'nurelo');
  writeFileSync(wrapper, `#!/bin/sh\necho $$ >'${pidFile}'\n` +
    `exec '${required('NURELO_BIN')}' "$@" >>'${out}' 2>>'${errOut}'\n`);
  chmodSync(wrapper, 0o755);

  const env = { ...sandbox.env, ...extra, NURELO_DEV_RELAY_ORIGIN: gate.origin, NURELO_DEV_CA_FILE: relay.ca };
  delete env.CLAUDE_CONFIG_DIR;
  const driver = await startDriver(env);
  const home = sandbox.dirs.HOME;
  const running = () => {
    const pid = existsSync(pidFile) ? Number(readFileSync(pidFile, 'utf8')) : 0;
    try {
      return pid > 0 && !/^State:\s*Z/m.test(readFileSync(`/proc/${pid}/status`, 'utf8'));
    } catch {
      return false;
    }
  };

  const world = {
    sandbox, home, dataHome, clientExe, scratch, gate,
    origin: gate.origin,  // the relay's origin as the program knows it
    codexDir: join(home, '.codex'),
    claudeDir: join(home, '.claude'),
    programOutput: [out, errOut],
    // One run of the program; `quit` waits until the process is gone, so the
    // next run finds everything the last one stored.
    async launch() {
      const d = await launch(driver.url, wrapper);
      const quit = d.quit.bind(d);
      d.quit = async () => {
        await quit();
        await waitFor(() => !running(), 'the program to exit');
      };
      return d;
    },
    clientPids: () => (clientExe ? pidsOf(clientExe) : []),
    async startClient() {
      spawn(clientExe, [], { env, detached: true, stdio: 'ignore' }).unref();
      return waitFor(() => (world.clientPids().length > 0 ? world.clientPids() : null), 'the stand-in client');
    },
    // The program's own environment, for a run outside WebDriver.
    env,
    wrapper,
    relayLogin: (email, password) => relayCall(relay, 'POST', '/auth/login', null, { email, password }),
    // A JSON Patch (RFC 6902) of the relay's state, e.g.
    // [{ op: 'replace', path: '/accounts/0/balance', value: 3.5 }].
    relayPatch: (patch) => relayControl(relay, 'patch', patch),
    // Every session the relay gave out ends.
    revokeSessions: () => relayControl(relay, 'revoke-tokens'),
    relayKeys: (token, groupId) => relayCall(relay, 'GET', `/keys?group_id=${groupId}&page_size=100`, token),
    stop() {
      for (const pid of world.clientPids()) {
        try { process.kill(pid, 'SIGKILL'); } catch { /* already gone */ }
      }
      driver.stop();
      gate.stop();
      relay.stop();
      clearKeyring();
      if (!process.env.E2E_KEEP_SANDBOX) sandbox.remove();
    },
  };
  return world;
}

// ---- the page --------------------------------------------------------------

export {
  actOn, choose, listOffers, listReady, messageIs, messageLine, press, ready, selectState, textIs, typeInto, viewIs,
} from './page.mjs';

// ---- files -----------------------------------------------------------------

export const readText = (file) => (existsSync(file) ? readFileSync(file, 'utf8') : null);

// Every regular file under DIR.
export function* filesUnder(dir) {
  let entries;
  try { entries = readdirSync(dir, { withFileTypes: true }); } catch { return; }
  for (const e of entries) {
    const p = join(dir, e.name);
    if (e.isDirectory()) yield* filesUnder(p);
    else if (e.isFile()) yield p;
    else if (e.isSymbolicLink()) {
      try { if (statSync(p).isFile()) yield p; } catch { /* dangling */ }
    }
  }
}

// Where each secret occurs among FILES, as UTF-8 or UTF-16 (WebKit keeps
// local storage values as UTF-16 text).
export function findSecrets(files, secrets) {
  const found = [];
  for (const file of files) {
    let bytes;
    try { bytes = readFileSync(file); } catch { continue; }
    for (const secret of secrets) {
      for (const encoding of ['utf8', 'utf16le']) {
        if (bytes.includes(Buffer.from(secret, encoding))) found.push(`${file}: ${secret.slice(0, 12)}… (${encoding})`);
      }
      const be = Buffer.from(secret, 'utf16le').swap16();
      if (bytes.includes(be)) found.push(`${file}: ${secret.slice(0, 12)}… (utf16be)`);
    }
  }
  return found;
}

// Where a secret stands in a file that may not hold it: anywhere in the
// sandbox (the program's standard output and error, the web view's data and
// cache, every configuration file) except the two client files meant for the key, and
// anywhere in the test session's own tree except the keyring's encrypted files.
export function scanSandbox(world, secrets) {
  const allowed = new Set([join(world.codexDir, 'auth.json'), join(world.claudeDir, 'settings.json')]);
  const files = [...filesUnder(world.sandbox.root)].filter((f) => !allowed.has(f));
  const session = process.env.HOME && dirname(process.env.HOME);
  if (session && session !== '/') {
    files.push(...[...filesUnder(session)].filter((f) => !f.split('/').includes('keyrings')));
  }
  return findSecrets(files, secrets.filter(Boolean));
}

// The access token that the program keeps in the keyring's "session" item.
export function storedToken() {
  const r = secretTool(['lookup', 'service', 'com.nurelo.tandrel', 'account', 'session']);
  if (r.status !== 0 || !r.stdout) return null;
  const m = /"access_token"\s*:\s*"([^"]+)"/.exec(r.stdout);
  return m ? m[1] : null;
}

// The whole window as the display shows it, menu bar included, at its own
// size (what a person sees, not the page's full height), once the page has
// painted its last change, with the pointer off the controls so that nothing
// is hovered. Only when E2E_SCREENSHOTS names a folder (the Wayland run's go
// into its wayland/ folder).
export async function screenshot(d, name) {
  if (!process.env.E2E_SCREENSHOTS) return;
  // The Wayland run of the same tests keeps its pictures apart.
  const dir = wayland ? join(process.env.E2E_SCREENSHOTS, 'wayland') : process.env.E2E_SCREENSHOTS;
  mkdirSync(dir, { recursive: true });
  const painted = () => d.executeAsyncScript(
    'const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));');
  // Two moves: an element click does not move WebDriver's own pointer, so a
  // move to where it last was would be no move at all.
  await d.actions().move({ x: 2, y: 2 }).move({ x: 1, y: 1 }).perform();
  await waitFor(() => d.executeScript('return document.getAnimations().length === 0'), 'the hover transitions');
  await painted();
  const area = windowArea(await d.getTitle(), await d.manage().window().getRect());
  if (!grab(area, join(dir, name))) process.stderr.write(`screenshot ${name} failed (imagemagick, or grim under Wayland)\n`);
}

export { waitFor };
