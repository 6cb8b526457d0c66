// The page under the desktop's dark style (prefers-color-scheme: dark): every
// view keeps its layout, reads well (no contrast finding of axe-core), and
// follows a change of the style at once, without a reload; and the light
// look is what it would be without the dark block. Screenshots of every view
// in dark go to screenshots/dark-*.png.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { audit } from './audit.mjs';
import { ACCOUNT, connected, open, readyOn, shot, signedOut, style, startBrowser, stopBrowser } from './support.mjs';

before(startBrowser);
after(stopBrowser);

const remembered = (groupId) => ({
  storage: { 'tandrel.selection.v1:dev@example.com': JSON.stringify({ groupId, keyId: '', model: 'gpt-6-sol' }) },
});

// Each view, and each state that shows a colour of its own (errors, busy,
// disabled lists, the chip, the selected tab).
const views = [
  ['restoring', async () => {
    const world = await open(signedOut({ restore_session: { hold: true } }));
    await world.page.getByRole('heading', { name: '正在恢复登录...' }).waitFor();
    return world;
  }],
  ['signin', async () => {
    const world = await open(signedOut());
    await world.page.getByRole('heading', { name: '连接你的 Codex' }).waitFor();
    await world.page.getByLabel('邮箱', { exact: true }).focus();
    return world;
  }],
  ['signin-refused', async () => {
    const world = await open(signedOut({ login: { error: '邮箱或密码错误。' } }));
    await world.page.getByLabel('邮箱', { exact: true }).fill('dev@example.com');
    await world.page.getByLabel('密码', { exact: true }).fill('wrong');
    await world.page.getByRole('button', { name: '登录' }).click();
    await world.page.locator('.message.error').waitFor();
    return world;
  }],
  ['chatgpt', async () => {
    const config = { relay: true, preview: '••••8f2a', model: 'gpt-6.1-sol' };
    const world = await readyOn('chatgpt', { answers: { get_client_config: { value: config } } });
    await world.page.getByText('当前配置：中转站 · 密钥 ••••8f2a · 模型 gpt-6.1-sol').waitFor();
    return world;
  }],
  ['claude', () => readyOn('claude')],
  ['config-unreadable', async () => {
    const world = await readyOn('chatgpt', { answers: { get_client_config: { error: '无法读取客户端当前配置。' } } });
    await world.page.locator('.client-config.error').waitFor();
    return world;
  }],
  ['lists-loading', async () => {
    const world = await open(connected({ list_available_groups: { hold: true } }));
    await world.page.getByRole('heading', { name: ACCOUNT.email }).waitFor();
    return world;
  }],
  ['no-keys', async () => {
    const world = await open(connected({ list_group_keys: { value: [] } }), remembered('11'));
    await world.page.locator('#key-hint').waitFor();
    return world;
  }],
  ['key-list-failed', async () => {
    const world = await open(connected({ list_group_keys: { error: '读取密钥失败：中转站返回 502。' } }), remembered('11'));
    await world.page.locator('#key-error').waitFor();
    return world;
  }],
  ['group-list-failed', async () => {
    const world = await open(connected({ list_available_groups: { error: '读取分组失败：网络不可用。' } }), remembered('99'));
    await world.page.locator('#group-error').waitFor();
    return world;
  }],
  ['busy', async () => {
    const world = await readyOn('chatgpt', { answers: { enable_codex: { hold: true } } });
    await world.page.locator('.enable-button').click();
    await world.page.getByRole('button', { name: '正在处理...' }).waitFor();
    return world;
  }],
];

/** Switches the colour scheme as the desktop does, and lets the buttons' fill transitions end. */
async function scheme(page, colorScheme) {
  await page.emulateMedia({ colorScheme });
  await page.evaluate(() => Promise.all(document.getAnimations().map((animation) => animation.finished)));
}

/** Every element's box, in document order. */
const layout = (page) =>
  page.evaluate(() => [...document.querySelectorAll('body *')].map((element) => {
    const r = element.getBoundingClientRect();
    return `${element.tagName}.${element.className} ${r.x},${r.y},${r.width},${r.height}`;
  }));

test('dark: every view follows the switch at once, keeps its layout and has no contrast finding', async () => {
  const problems = [];
  for (const [name, reach] of views) {
    const { page, context, errors } = await reach();
    const lightBoxes = await layout(page);
    const lightGround = await style(page, '.shell', 'backgroundColor');

    // Switched while the page is open, as the desktop does: no reload.
    await scheme(page, 'dark');
    const darkGround = await style(page, '.shell', 'backgroundColor');
    if (darkGround === lightGround) problems.push(`${name}: the shell kept its light ground ${lightGround}`);
    if (darkGround !== 'rgb(20, 29, 25)') problems.push(`${name}: shell ground ${darkGround}`);
    const darkBoxes = await layout(page);
    const moved = darkBoxes.filter((entry, i) => entry !== lightBoxes[i]);
    if (darkBoxes.length !== lightBoxes.length || moved.length > 0)
      problems.push(`${name}: the layout changed in dark: ${moved.slice(0, 3).join('; ')}`);
    for (const finding of await audit(page)) {
      if (finding.rule === 'color-contrast')
        problems.push(`${name}: ${finding.target} ${finding.fg} on ${finding.bg} is ${finding.ratio}:1`);
    }
    await shot(page, `dark-${name}`);

    await scheme(page, 'light');
    if ((await style(page, '.shell', 'backgroundColor')) !== lightGround) problems.push(`${name}: not light again`);
    assert.deepEqual(errors, []);
    await context.close();
  }
  assert.ok(problems.length === 0, problems.join('\n'));
});

test('dark: the main text and the accent meet AA on every ground they are used on', async () => {
  const { page, context } = await readyOn('chatgpt');
  await scheme(page, 'dark');
  // Colours as the style sheet resolves them, against their grounds.
  const pairs = await page.evaluate(() => {
    const css = (selector, property) => getComputedStyle(document.querySelector(selector))[property];
    return [
      ['main text on the shell', css('h1', 'color'), css('.shell', 'backgroundColor')],
      ['balance on the panel', css('.balance-amount strong', 'color'), css('.balance-panel', 'backgroundColor')],
      ['selected tab', css("[role='tab'][aria-selected='true']", 'color'), css("[role='tab'][aria-selected='true']", 'backgroundColor')],
      ['unselected tab on the bar', css("[role='tab'][aria-selected='false']", 'color'), css('.client-tabs', 'backgroundColor')],
      ['primary button', css('.enable-button', 'color'), css('.enable-button', 'backgroundColor')],
      ['recharge button', css('.recharge-button', 'color'), css('.recharge-button', 'backgroundColor')],
      ['input text', css('select', 'color'), css('select', 'backgroundColor')],
    ];
  });
  const luminance = (rgb) => {
    const [r, g, b] = rgb.match(/\d+/g).slice(0, 3).map((v) => {
      const c = Number(v) / 255;
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  for (const [name, fg, bg] of pairs) {
    const [hi, lo] = [luminance(fg), luminance(bg)].sort((a, b) => b - a);
    const ratio = (hi + 0.05) / (lo + 0.05);
    assert.ok(ratio >= 4.5, `${name}: ${fg} on ${bg} is ${ratio.toFixed(2)}:1`);
  }
  await context.close();
});

test('light: the dark block changes nothing of the light look', async () => {
  const properties = ['color', 'backgroundColor', 'backgroundImage', 'borderTopColor', 'borderBottomColor',
    'boxShadow', 'outlineColor', 'accentColor', 'colorScheme'];
  for (const reach of [() => open(signedOut()), () => readyOn('chatgpt')]) {
    const { page, context } = await reach();
    const looks = () => page.evaluate((names) => [...document.querySelectorAll('*')].map((element) => {
      const css = getComputedStyle(element);
      return `${element.tagName}.${element.className} ${names.map((name) => css[name]).join(' | ')}`;
    }), properties);
    const withDarkBlock = await looks();
    const removed = await page.evaluate(() => {
      let count = 0;
      for (const sheet of document.styleSheets) {
        for (let i = sheet.cssRules.length - 1; i >= 0; i--) {
          const rule = sheet.cssRules[i];
          if (rule instanceof CSSMediaRule && rule.conditionText.includes('prefers-color-scheme')) {
            sheet.deleteRule(i);
            count += 1;
          }
        }
      }
      return count;
    });
    assert.equal(removed, 1, 'one dark block in the style sheet');
    const without = await looks();
    const changed = without.filter((entry, i) => entry !== withDarkBlock[i]);
    assert.deepEqual(changed, []);
    await context.close();
  }
});
