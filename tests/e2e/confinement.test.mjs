// What a script in the page can no longer do, and where the web view's
// process lives: the page's content security policy and WebKit's sandbox, in
// the real window around the real page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import {
  closeSync, existsSync, mkdirSync, openSync, readFileSync, readdirSync, readlinkSync, writeFileSync,
} from 'node:fs';
import { createServer } from 'node:net';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { makeSandbox } from './support/sandbox.mjs';
import { makeWorld, viewIs, waitFor, listReady, screenshot } from './support/world.mjs';
import { signIn } from './support/steps.mjs';

let world, listener;
const connections = [];

before(async () => {
  world = await makeWorld();
  // A loopback server that only counts who reaches it.
  listener = createServer((socket) => {
    connections.push(socket.remoteAddress);
    socket.destroy();
  });
  await new Promise((done) => listener.listen(0, '127.0.0.1', done));
});

after(() => {
  listener?.close();
  world?.stop();
});

// Everything a script in the page might try, each reported as what happened;
// the page's own securitypolicyviolation events name the directive that
// stopped it.
const ATTEMPTS = `
  const [loopback, done] = arguments;
  const remote = 'https://203.0.113.7/';
  const violations = [];
  document.addEventListener('securitypolicyviolation', (e) => violations.push(e.effectiveDirective));
  const outcome = {};
  const settle = (name, promise) => promise.then(() => 'reached', (e) => 'refused');
  const tries = [];
  try { outcome.eval = String(eval('6 * 7')); } catch (e) { outcome.eval = e.name; }
  try { outcome.function = String(new Function('return 6 * 7')()); } catch (e) { outcome.function = e.name; }
  window.__inline = 'not run';
  const inline = document.createElement('script');
  inline.textContent = "window.__inline = 'ran'";
  document.body.append(inline);
  const handler = document.createElement('div');
  handler.setAttribute('onclick', "window.__inline = 'handler ran'");
  document.body.append(handler);
  handler.click();
  const javascriptUrl = document.createElement('a');
  javascriptUrl.href = "javascript:window.__inline = 'url ran'";
  document.body.append(javascriptUrl);
  javascriptUrl.click();
  for (const [name, url] of [['fetch loopback', loopback], ['fetch remote', remote]]) {
    tries.push(settle(name, fetch(url, { mode: 'no-cors' })).then((r) => { outcome[name] = r; }));
  }
  tries.push(new Promise((resolve) => {
    const x = new XMLHttpRequest();
    try {
      x.open('GET', loopback);
      x.onload = () => resolve('reached');
      x.onerror = () => resolve('refused');
      x.send();
    } catch (e) { resolve('refused'); }
  }).then((r) => { outcome['xhr loopback'] = r; }));
  tries.push(new Promise((resolve) => {
    try {
      const ws = new WebSocket(loopback.replace('http:', 'ws:'));
      ws.onopen = () => resolve('reached');
      ws.onerror = () => resolve('refused');
    } catch (e) { resolve('refused'); }
  }).then((r) => { outcome['websocket loopback'] = r; }));
  for (const [name, url] of [['image loopback', loopback + 'a.png'], ['image remote', remote + 'a.png']]) {
    tries.push(new Promise((resolve) => {
      const img = new Image();
      img.onload = () => resolve('reached');
      img.onerror = () => resolve('refused');
      img.src = url;
    }).then((r) => { outcome[name] = r; }));
  }
  tries.push(new Promise((resolve) => {
    const s = document.createElement('script');
    s.onload = () => resolve('reached');
    s.onerror = () => resolve('refused');
    s.src = loopback + 'a.js';
    document.head.append(s);
  }).then((r) => { outcome['script loopback'] = r; }));
  // Queued either way; the loopback server's count tells.
  navigator.sendBeacon(loopback + 'beacon', 'x');
  const frames = [['frame own page', '/index.html'], ['frame loopback', loopback], ['frame remote', remote]];
  for (const [name, url] of frames) {
    const f = document.createElement('iframe');
    f.src = url;
    f.dataset.name = name;
    document.body.append(f);
  }
  const form = document.createElement('form');
  form.method = 'post';
  form.action = loopback + 'form';
  document.body.append(form);
  form.submit();
  Promise.all(tries).then(() => setTimeout(() => {
    outcome.inline = window.__inline;
    for (const f of document.querySelectorAll('iframe')) {
      let doc = null;
      try { doc = f.contentDocument; } catch (e) { /* another origin */ }
      outcome[f.dataset.name] = doc && doc.getElementById('root') ? 'loaded' : 'refused';
    }
    outcome.violations = [...new Set(violations)].sort();
    done(outcome);
  }, 1500));
`;

test('a script in the page cannot reach any address, run inline or eval code, or load a frame', async () => {
  const d = await world.launch();
  try {
    await viewIs(d, '连接你的 Codex');
    const loopback = `http://127.0.0.1:${listener.address().port}/`;
    const outcome = await d.executeAsyncScript(ATTEMPTS, loopback);
    const { violations, ...tries } = outcome;
    assert.deepEqual(tries, {
      eval: 'EvalError',
      function: 'EvalError',
      inline: 'not run',
      'fetch loopback': 'refused',
      'fetch remote': 'refused',
      'xhr loopback': 'refused',
      'websocket loopback': 'refused',
      'image loopback': 'refused',
      'image remote': 'refused',
      'script loopback': 'refused',
      'frame own page': 'refused',
      'frame loopback': 'refused',
      'frame remote': 'refused',
    });
    // Each was stopped by the policy, not by the network.
    assert.deepEqual(violations, ['connect-src', 'form-action', 'frame-src', 'img-src', 'script-src',
      'script-src-attr', 'script-src-elem']);
    await new Promise((r) => setTimeout(r, 500));
    assert.deepEqual(connections, [], 'nothing reached the loopback server');
    // The window still shows the page, and the page still works.
    assert.equal(await d.getCurrentUrl(), 'nurelo://localhost/index.html');
    await signIn(d, 'demo@nurelo.example', 'nurelo-demo');
    await viewIs(d, 'demo@nurelo.example');
    await listReady(d, 'key-group');
    await screenshot(d, 'confined-connected.png');
  } finally {
    await d.quit();
  }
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
  const program = spawn(noUserns, [process.env.NURELO_BIN], { env, stdio: ['ignore', 'ignore', err] });
  closeSync(err);
  try {
    const stderr = () => readFileSync(errFile, 'utf8');
    await waitFor(() => /first-paint-ms \d+/.test(stderr()) || program.exitCode !== null, 'the first paint', 30000);
    assert.equal(program.exitCode, null, `the program ended: ${stderr()}`);
    await new Promise((r) => setTimeout(r, 1000));
    const notices = stderr().split('\n').filter((line) => /sandbox/.test(line));
    assert.deepEqual(notices,
      ["nurelo: WebKit's sandbox cannot start on this system; the web view runs without it"]);
    // And it is what it says: the web process shares the program's mounts.
    const web = descendants(program.pid).filter((p) => comm(p).startsWith('WebKitWebProces'));
    assert.equal(web.length, 1);
    const [main] = descendants(program.pid).filter((p) => comm(p) === 'nurelo');
    assert.equal(readlinkSync(`/proc/${web[0]}/ns/mnt`), readlinkSync(`/proc/${main}/ns/mnt`));
  } finally {
    program.kill('SIGTERM');
    await waitFor(() => program.exitCode !== null || program.signalCode !== null, 'the program to end');
    box.remove();
  }
});
