// What the window shows at the moments that matter: the message line in view
// whatever the page's height, and values from the relay or the client's files
// that can neither reorder the words around them nor push the buttons away.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { ACCOUNT, GROUPS, KEYS, box, near, open, readyOn, shot, startBrowser, stopBrowser } from './support.mjs';

before(startBrowser);
after(stopBrowser);

const RLO = '\u202e';
const LONG = 'x'.repeat(3000);
const ON_RELAY = { relay: true, preview: '••••8f2a', model: 'gpt-6.1-sol' };
const ENABLED = { balance: 1200, key: KEYS[0], key_created: false, launch_error: null, desktop_client: true };

// Where the message line is against the window: [top, bottom] and the window's height.
const messagePlace = (page) =>
  page.evaluate(() => {
    const r = document.querySelector('.message').getBoundingClientRect();
    return { top: r.top, bottom: r.bottom, height: innerHeight, scrolled: scrollY, page: document.documentElement.scrollHeight };
  });

test('the message line stays in the window after each action, at every window height; the page is unchanged where it fits', async () => {
  for (const height of [560, 820, 1100]) {
    const { page, context } = await readyOn('chatgpt', {
      height,
      answers: { get_client_config: { value: ON_RELAY }, enable_codex: { value: ENABLED } },
    });
    const start = await messagePlace(page);
    near(start.bottom, height, `${height}: the message line at the window's foot`);
    await page.locator('.enable-button').click();
    await page.getByText('ChatGPT 已启动，已使用所选密钥。').waitFor();
    const after = await messagePlace(page);
    near(after.bottom, height, `${height}: after the action the message line is still at the foot`);
    assert.ok(after.top >= 0 && after.top < height, `${height}: its top is in the window`);
    const line = await box(page, '.client-config');
    if (after.page > height) {
      // The page is taller than the window: the outcome's line is brought
      // above the message line.
      assert.ok(line.y + line.height <= after.top + 0.5, `${height}: the 当前配置 line above the message line`);
      assert.ok(line.y >= 0, `${height}: the 当前配置 line in the window`);
    } else {
      assert.equal(after.scrolled, 0, `${height}: nothing scrolled where everything fits`);
    }
    await shot(page, `message-in-view-${height}`);
    await context.close();
  }
});

test('the message line over scrolled content: its own fill, nothing shows through', async () => {
  const { page, context } = await readyOn('chatgpt', { height: 600 });
  await page.evaluate(() => window.scrollTo(0, 120));
  const message = await box(page, '.message');
  const under = await page.evaluate(({ x, y }) => document.elementFromPoint(x, y)?.closest('.message') !== null, {
    x: message.x + 4,
    y: message.y + 4,
  });
  assert.ok(under, 'the message line is on top of the content beneath it');
  near(message.y + message.height, 600, 'at the foot while scrolled');
  await context.close();
});

// The page with one world of values, and where its buttons and lines are.
async function layoutWith({ email = ACCOUNT.email, groupName = GROUPS[0].name, key = KEYS[0], model = 'gpt-6.1-sol' }) {
  const storage = {
    'tandrel.selection.v1:dev@example.com': JSON.stringify({ groupId: '11', keyId: String(key.id), model: 'gpt-6.1-sol' }),
  };
  const answers = {
    restore_session: { value: { email, balance: 1234.5 } },
    get_saved_credentials: { value: null },
    list_available_groups: { value: [{ ...GROUPS[0], name: groupName }] },
    list_group_keys: { value: [key] },
    get_client_config: { value: { relay: true, preview: key.preview, model } },
  };
  if (email !== ACCOUNT.email) {
    storage[`tandrel.selection.v1:${email.trim().toLowerCase()}`] = storage['tandrel.selection.v1:dev@example.com'];
  }
  const world = await open(answers, { storage });
  await world.page.locator('#api-key:enabled').waitFor();
  await world.page.locator('.client-config bdi').first().waitFor();
  const places = {};
  for (const selector of ['h1', '.enable-button', '.restore-button', '.recharge-button', '#key-group', '#api-key', '.client-config']) {
    places[selector] = await box(world.page, selector);
  }
  places.scrollWidth = await world.page.evaluate(() => document.documentElement.scrollWidth);
  return { ...world, places };
}

test('long and right-to-left values: cut in their place, whole in the tooltip, the buttons where they were', async () => {
  const plain = await layoutWith({});
  await plain.context.close();
  const cases = [
    { name: '3,000-character e-mail', values: { email: `${LONG}@example.com` } },
    { name: '3,000-character group name', values: { groupName: LONG } },
    { name: '3,000-character key name and preview', values: { key: { ...KEYS[0], name: LONG, preview: `••••${LONG}` } } },
    { name: '3,000-character model', values: { model: LONG } },
    { name: 'U+202E in the preview', values: { key: { ...KEYS[0], preview: `••••ab${RLO}c` } } },
    { name: 'U+202E in the e-mail and the names', values: { email: `${RLO}moc.elpmaxe@ved`, groupName: `${RLO}默认`, model: `gpt${RLO}-x` } },
  ];
  for (const { name, values } of cases) {
    const { page, context, places, errors } = await layoutWith(values);
    for (const selector of ['.enable-button', '.restore-button', '.recharge-button', '#key-group', '#api-key']) {
      near(places[selector].x, plain.places[selector].x, `${name}: ${selector} x`);
      near(places[selector].width, plain.places[selector].width, `${name}: ${selector} width`);
    }
    // At most the one extra line of a two-line address moves the rest.
    const shift = places['.enable-button'].y - plain.places['.enable-button'].y;
    assert.ok(shift >= -0.5 && shift <= 34.5, `${name}: the main action moved ${shift} px`);
    assert.ok(places.h1.height <= 2 * 28 * 1.2 + 1, `${name}: the address takes at most two lines (${places.h1.height})`);
    // Each value takes at most one line of its own.
    assert.ok(places['.client-config'].height <= 2 * plain.places['.client-config'].height + 0.5,
      `${name}: the 当前配置 line takes ${places['.client-config'].height} px`);
    assert.equal(places.scrollWidth, 480, `${name}: nothing wider than the window`);

    const tooltips = await page.evaluate(() => ({
      email: document.querySelector('h1').title,
      group: document.getElementById('key-group').title,
      key: document.getElementById('api-key').title,
      values: [...document.querySelectorAll('.client-config bdi')].map((b) => b.title),
    }));
    const email = values.email ?? ACCOUNT.email;
    const key = values.key ?? KEYS[0];
    assert.equal(tooltips.email, email, `${name}: the whole address in its tooltip`);
    assert.equal(tooltips.group, values.groupName ?? GROUPS[0].name, `${name}: the whole group name`);
    assert.equal(tooltips.key, `${key.name}（${key.preview}）`, `${name}: the whole key entry`);
    assert.deepEqual(tooltips.values, [key.preview, values.model ?? 'gpt-6.1-sol'], `${name}: the whole values`);
    assert.ok(errors.length === 0, errors.join('\n'));
    await shot(page, `values-${name.replace(/[^\w]+/g, '-')}`);
    await context.close();
  }
});

test('a right-to-left override in a value leaves the words after it in their order', async () => {
  const { page, context } = await layoutWith({ key: { ...KEYS[0], name: `工作${RLO}ab`, preview: `••••ab${RLO}c` } });
  // The words of the 当前配置 line after the preview still read left to right, after it.
  const order = await page.evaluate(() => {
    const line = document.querySelector('.client-config');
    const [preview, model] = line.querySelectorAll('bdi');
    const range = document.createRange();
    const text = line.childNodes[line.childNodes.length - 2]; // " · 模型 "
    range.selectNodeContents(text);
    return { preview: preview.getBoundingClientRect().right, words: range.getBoundingClientRect().left, model: model.getBoundingClientRect().left };
  });
  assert.ok(order.words >= order.preview - 0.5, `" · 模型 " after the preview (${order.words} vs ${order.preview})`);
  assert.ok(order.model > order.words, 'the model after its word');
  // In the list entry the name and the preview are closed off by isolates.
  const entry = await page.locator('#api-key').evaluate((list) => list.options[list.selectedIndex].text);
  assert.equal(entry, `\u2068工作${RLO}ab\u2069（\u2068••••ab${RLO}c\u2069）`);
  await context.close();
});

test('plain values are shown exactly as they came', async () => {
  const { page, context } = await layoutWith({});
  const entry = await page.locator('#api-key').evaluate((list) => list.options[list.selectedIndex].text);
  assert.equal(entry, `${KEYS[0].name}（${KEYS[0].preview}）`);
  assert.equal(await page.locator('.client-config').textContent(), `当前配置：中转站 · 密钥 ${KEYS[0].preview} · 模型 gpt-6.1-sol`);
  await context.close();
});

test('the key mask draws the narrow bullets of a Latin face, the rest of the page keeps its fonts', async () => {
  const { page, context } = await readyOn('chatgpt', { answers: { get_client_config: { value: ON_RELAY } } });
  await page.locator('.client-config .preview').waitFor();
  const widths = await page.evaluate(() => {
    const preview = document.querySelector('.client-config .preview');
    const probe = preview.cloneNode(true);
    probe.textContent = '••••';
    preview.after(probe);
    const narrow = probe.getBoundingClientRect().width;
    probe.style.fontFamily = "'Noto Sans CJK SC'";
    const cjk = probe.getBoundingClientRect().width;
    probe.remove();
    return { narrow, cjk, size: parseFloat(getComputedStyle(preview).fontSize) };
  });
  assert.ok(widths.narrow < widths.cjk * 0.7, `four bullets take ${widths.narrow} px, ${widths.cjk} px in the CJK face`);
  const fonts = await page.evaluate(() => [getComputedStyle(document.querySelector('h1')).fontFamily, getComputedStyle(document.querySelector('.subtle')).fontFamily]);
  for (const f of fonts) assert.ok(f.startsWith('"Segoe UI", system-ui'), `the page's own list elsewhere: ${f}`);
  await context.close();
});
