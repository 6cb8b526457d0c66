// The desktop matrix: the real-window flow of flow.mjs once per row, each
// row on its display (scripts/with-xvfb.sh or scripts/with-wayland.sh) in a
// private world of its own with its Secret Service provider
// (tests/support/test-session.sh --provider P) at its text scale. Rows are chosen so that
// every display, provider and scale is met at least once, each against the
// reference of the other two (X11, GNOME Keyring, scale 1), not as a full
// product. A provider that cannot run here (exit status 77 from
// test-session.sh, with its reason) is a skip, said so with the reason.
//   node tests/e2e/desktops/matrix.mjs [ROW...]   (a ROW ending in * is a prefix)
// Needs the variables of the Makefile's test-e2e rule (the built programs).
import { spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, '../../..');
const session = join(repo, 'tests/support/test-session.sh');

const rows = [
  // display, provider, text scale, and how the scale is set
  ['x11', 'gnome', 1],
  ['wayland', 'gnome', 1],
  ['x11', 'gnome', 1.25, 'gdk'],
  ['x11', 'gnome', 1.5, 'gdk'],
  ['wayland', 'gnome', 1.25, 'gnome'],
  ['wayland', 'gnome', 1.5, 'gdk'],
  ['x11', 'kwallet', 1],
  ['x11', 'keepassxc', 1],
  ['x11', 'none', 1],
  ['wayland', 'kwallet', 1],
  ['wayland', 'keepassxc', 1],
  ['wayland', 'none', 1],
].map(([display, provider, scale, by = 'gdk']) => ({
  display, provider, scale, by,
  name: `${display}-${provider}-${String(scale).replace('.', '_')}${scale !== 1 ? `-${by}` : ''}`,
}));

const wanted = process.argv.slice(2);
const chosen = wanted.length
  ? rows.filter((r) => wanted.some((w) => (w.endsWith('*') ? r.name.startsWith(w.slice(0, -1)) : r.name === w)))
  : rows;

// Whether test-session.sh chooses providers yet (--provider NAME); without
// it, only GNOME Keyring (its one keyring) can run.
const knowsProviders = /--provider\b/.test(readFileSync(session, 'utf8'));

const results = [];
for (const row of chosen) {
  const label = `${row.name} (${row.display}, ${row.provider}, text scale ${row.scale}` +
    `${row.scale !== 1 ? ` by ${row.by === 'gdk' ? 'GDK_DPI_SCALE' : "GNOME's text-scaling-factor"}` : ''})`;
  process.stdout.write(`\n## ${label}\n`);
  if (!knowsProviders && row.provider !== 'gnome') {
    const why = 'tests/support/test-session.sh has no --provider option here, so only GNOME Keyring can run';
    process.stdout.write(`# SKIP ${row.name}: ${why}\n`);
    results.push({ row, outcome: 'skipped', why });
    continue;
  }
  const display = join(repo, `scripts/with-${row.display === 'wayland' ? 'wayland' : 'xvfb'}.sh`);
  // The display outside the private world, as on a person's desktop: the
  // world has to keep the compositor's socket reachable itself (make run).
  const args = [
    session, ...(knowsProviders ? ['--provider', row.provider] : []),
    'env', `MATRIX_ROW=${row.name}`, `MATRIX_PROVIDER=${row.provider}`,
    `MATRIX_SCALE=${row.scale}`, `MATRIX_SCALE_BY=${row.by}`,
    process.execPath, '--test-reporter=tap', join(here, 'flow.mjs'),
  ];
  const run = spawnSync(display, args, {
    stdio: ['ignore', 'inherit', 'pipe'], encoding: 'utf8',
    // Room for the window at text scale 1.5 (1230 px and the menu bar).
    env: { ...process.env, XVFB_SCREEN: '1600x1400x24', WAYLAND_SCREEN: '1600x1400' },
  });
  process.stderr.write(run.stderr ?? '');
  if (run.status === 77) {
    const why = (run.stderr ?? '').split('\n').filter((l) => l.trim() && !/^(dbus-daemon|SpiRegistry)/.test(l)).pop()
      ?? 'the provider cannot run here';
    process.stdout.write(`# SKIP ${row.name}: ${why}\n`);
    results.push({ row, outcome: 'skipped', why });
  } else {
    results.push({ row, outcome: run.status === 0 ? 'passed' : `FAILED (exit ${run.status ?? run.signal})` });
  }
}

process.stdout.write('\n## desktop matrix\n');
for (const { row, outcome, why } of results) {
  process.stdout.write(`${row.name.padEnd(32)} ${outcome}${why ? `: ${why}` : ''}\n`);
}
const failed = results.filter((r) => r.outcome.startsWith('FAILED'));
process.exit(failed.length ? 1 : 0);
