// The core speaking first, in the real window: an event handed to the
// program (through the developer builds' action "dev-emit-event", which goes
// the core's own way: the dispatcher's hub, the shell, the web view) reaches
// the page as a value, changes the balance in place and moves nothing else;
// data of the wrong shape changes nothing; the session's end shows the
// sign-in view with why.
import { spawnSync } from 'node:child_process';
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { APP_ID, APP_PATH, makeWorld, messageIs, viewIs, screenshot, waitFor } from './support/world.mjs';
import { signIn } from './support/steps.mjs';

const EMAIL = 'demo@nurelo.example';
let world, d;

before(async () => {
  world = await makeWorld();
});

after(async () => {
  await d?.quit();
  world?.stop();
});

// A text in GVariant's own notation.
const variantText = (s) => `'${s.replaceAll('\\', '\\\\').replaceAll("'", "\\'")}'`;

function emit(name, data) {
  const r = spawnSync('gdbus', ['call', '--session', '--dest', APP_ID, '--object-path', APP_PATH, '--method',
    'org.gtk.Actions.Activate', 'dev-emit-event', `[<(${variantText(name)}, ${variantText(JSON.stringify(data))})>]`,
    '{}'], { encoding: 'utf8', timeout: 10000 });
  assert.equal(r.status, 0, r.stderr);
}

// Where each part of the signed-in view is drawn.
const layout = () => d.executeScript(`return ['h1', '.balance-caption', '.recharge-button', '.client-tabs',
  '#connection-panel', '.message'].map((s) => { const r = document.querySelector(s).getBoundingClientRect();
  return [s, r.x, r.y, r.width, r.height]; });`);
const balance = () => d.executeScript('return document.querySelector(".balance-amount strong").textContent');

test('an account event changes the balance in place; wrong data changes nothing; the end of the session signs out', async () => {
  d = await world.launch();
  await viewIs(d, '连接你的 Codex');
  await signIn(d, EMAIL, 'nurelo-demo');
  await viewIs(d, EMAIL);
  await waitFor(async () => (await d.executeScript('return !document.querySelector("select:disabled")')), 'the lists');
  const before = await layout();
  // Every text the balance shows from now on.
  await d.executeScript(`window.__shown = []; const b = document.querySelector('.balance-amount strong');
    new MutationObserver(() => window.__shown.push(b.textContent)).observe(b, { subtree: true, characterData: true, childList: true });`);

  // Texts that would break out of a script had they been put into one.
  emit('account', { email: EMAIL, balance: 7.25, note: `"); window.__broken = 1; ("\u2028</script>'\\` });
  await waitFor(async () => (await balance()) === 'US$7.25', 'the new balance');
  assert.deepEqual(await layout(), before);
  await screenshot(d, 'event-balance.png');

  // Wrong shapes, another account, a name that is no event: dropped. The
  // good one after them shows they have been handed over (events keep order).
  emit('account', { email: EMAIL, balance: 'lots' });
  emit('account', { email: EMAIL });
  emit('account', { email: 'someone@else.example', balance: 1 });
  emit('Account', { email: EMAIL, balance: 2 });
  emit('account', { email: EMAIL, balance: 3.5 });
  await waitFor(async () => (await balance()) === 'US$3.50', 'the last balance');
  assert.deepEqual(await d.executeScript('return window.__shown'), ['US$7.25', 'US$3.50']);
  assert.equal(await d.executeScript('return window.__broken'), null);

  emit('session_ended', null);
  await viewIs(d, '连接你的 Codex');
  await messageIs(d, '登录会话已失效，请重新登录。', { error: true });
  await screenshot(d, 'event-session-ended.png');
});
