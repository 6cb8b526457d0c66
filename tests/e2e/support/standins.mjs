// The stand-ins of the desktop's own services on the test session's bus
// (tests/support/panel-sim.py, notify-sim.py), each a child that answers
// JSON lines, and the program run as a person starts it (not through
// WebDriver) or headless.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { existsSync, readFileSync } from 'node:fs';
import { repoPath, waitFor } from './world.mjs';

class Child {
  constructor(program, args, env) {
    this.lines = [];
    this.proc = spawn(program, args, { env, stdio: ['pipe', 'pipe', 'inherit'] });
    this.exited = false;
    this.proc.on('exit', () => { this.exited = true; });
    createInterface({ input: this.proc.stdout }).on('line', (line) => {
      try { this.lines.push(JSON.parse(line)); } catch { /* not ours */ }
    });
  }

  // The first line from index FROM on that PREDICATE takes.
  async line(predicate, what, from = 0, timeoutMs = 20000) {
    return waitFor(() => {
      if (this.exited) throw new Error(`the stand-in ended while waiting for ${what}`);
      return this.lines.slice(from).find(predicate);
    }, what, timeoutMs);
  }

  async request(cmd) {
    const from = this.lines.length;
    this.proc.stdin.write(`${JSON.stringify(cmd)}\n`);
    const reply = await this.line((l) => l.reply === cmd.cmd, `the answer to ${cmd.cmd}`, from);
    if (reply.error) throw new Error(`${cmd.cmd}: ${reply.error}`);
    return reply;
  }

  stop() {
    this.proc.stdin.end();
    this.proc.kill();
  }
}

// A panel's status area: the StatusNotifierWatcher and a host reading items.
export async function startPanel(env) {
  const panel = new Child(repoPath('tests/support/panel-sim.py'), [], env);
  await panel.line((l) => l.event === 'ready', 'the panel stand-in');
  return Object.assign(panel, {
    async items() { return (await panel.request({ cmd: 'read' })).items; },
    // The labels of the first item's menu, separators as '—'.
    async menu() {
      const [item] = await panel.items();
      return item ? item.menu.map((e) => (e.type === 'separator' ? '—' : e.label)) : null;
    },
    // Waits until the menu's labels satisfy CHECK; the failure names the last ones seen.
    async menuIs(check, what) {
      let last = null;
      await waitFor(async () => check((last = await panel.menu())), what, 20000).catch((e) => {
        throw new Error(`${e.message}; the menu reads ${JSON.stringify(last)}`);
      });
      return last;
    },
    click: (label) => panel.request({ cmd: 'click', label }).then((r) => r.ok),
    release: () => panel.request({ cmd: 'release' }),
    own: async () => {
      const from = panel.lines.length;
      await panel.request({ cmd: 'own' });
      await panel.line((l) => l.event === 'ready', 'the watcher back', from);
    },
    // Waits for the next registration from line FROM on.
    registered: (from = 0) => panel.line((l) => l.event === 'registered', 'the item to register', from),
  });
}

// The desktop's notification service.
export async function startNotifications(env, { silent = false } = {}) {
  const service = new Child(repoPath('tests/support/notify-sim.py'), silent ? ['--silent'] : [], env);
  await service.line((l) => l.event === 'ready', 'the notification stand-in');
  return Object.assign(service, {
    shown: () => service.lines.filter((l) => l.event === 'notify'),
    // Waits for a notification titled SUMMARY.
    titled: (summary) => service.line((l) => l.event === 'notify' && l.summary === summary, `the notification "${summary}"`),
    invoke: (id) => service.request({ cmd: 'invoke', id, action: 'default' }),
  });
}

// A bus of the test's own in the system bus's place (DBUS_SYSTEM_BUS_ADDRESS),
// with logind's sleep signal on it.
export async function startSystemBus(env) {
  const daemon = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'],
    { env, stdio: ['ignore', 'pipe', 'ignore'] });
  const address = await new Promise((done, fail) => {
    createInterface({ input: daemon.stdout }).once('line', done);
    daemon.once('exit', () => fail(new Error('dbus-daemon ended')));
  });
  const logind = new Child(repoPath('tests/support/logind-sim.py'), [address], env);
  await logind.line((l) => l.event === 'ready', 'the logind stand-in');
  return {
    address,
    // The machine goes to sleep and wakes up again.
    async sleepAndWake() {
      await logind.request({ cmd: 'sleep', start: true });
      await logind.request({ cmd: 'sleep', start: false });
    },
    stop() {
      logind.stop();
      daemon.kill();
    },
  };
}

// The program started by hand (its desktop entry, a terminal, the login's
// autostart), in WORLD, with ARGS.
export function startProgram(world, args = [], env = {}) {
  const proc = spawn(world.wrapper, args, { env: { ...world.env, ...env }, stdio: 'ignore' });
  const program = { proc, exited: false, status: null };
  proc.on('exit', (code) => { program.exited = true; program.status = code; });
  program.ended = () => waitFor(() => program.exited, 'the program to end', 20000);
  program.running = () => !program.exited;
  return program;
}

// Headless commands one after another (each waits for the one before):
// their answers.
export async function headless(world, requests) {
  const child = new Child(process.env.NURELO_BIN, ['--stdio'], world.env);
  const answers = [];
  for (const [i, [cmd, args]] of requests.entries()) {
    const from = child.lines.length;
    child.proc.stdin.write(`${JSON.stringify({ id: i, cmd, args })}\n`);
    const answer = await child.line((l) => l.id === i, `the answer to ${cmd}`, from, 60000);
    if (!('ok' in answer)) throw new Error(`${cmd}: ${answer.error}`);
    answers.push(answer.ok);
  }
  child.proc.stdin.end();
  await waitFor(() => child.exited, 'the headless program to end');
  return answers;
}

export const readIfThere = (file) => (existsSync(file) ? readFileSync(file, 'utf8') : null);
