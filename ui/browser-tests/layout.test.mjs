// The page's measures and look in Chromium: the card, the fields, the tabs,
// the balance, the fonts, the brand mark, the note and the focus ring.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  ACCOUNT, GROUPS, box, connected, installMockShell, near, newContext, open, origin, readyOn,
  shot, shown, signedOut, style, dist, startBrowser, stopBrowser,
} from './support.mjs';

before(startBrowser);
after(stopBrowser);

test('index.html: language, icon, title, root, hashed assets with crossorigin', async () => {
  const { page, context } = await open(signedOut());
  const html = readFileSync(join(dist, 'index.html'), 'utf8');
  assert.ok(/<html lang="zh-CN">/.test(html), 'lang');
  assert.ok(/<link rel="icon" type="image\/x-icon" href="\/favicon.ico"/.test(html), 'icon');
  assert.ok(/<script type="module" crossorigin src="\/assets\/index-[\w-]+\.js"><\/script>/.test(html), 'script');
  assert.ok(/<link rel="stylesheet" crossorigin href="\/assets\/index-[\w-]+\.css">/.test(html), 'style sheet');
  assert.ok((await page.title()) === 'Nurelo', 'title');
  const favicon = await page.request.get(`${origin}/favicon.ico`);
  assert.ok(favicon.headers()['content-type'] === 'image/vnd.microsoft.icon', 'favicon served');
  const logo = await page.locator('.brand-mark').evaluate((img) => img.complete && img.naturalWidth);
  assert.ok(logo === 256, `logo loaded: ${logo}`);
  await context.close();
});

test('sign-in view at 480 px: the card is 408 px wide and centred both ways', async () => {
  const { page, context, errors } = await open(signedOut(), { width: 480, scale: 2 });
  await page.getByRole('heading', { name: '连接你的 Codex' }).waitFor();
  const card = await box(page, 'section.content');
  near(card.width, 408, 'card width');
  near(card.x, (480 - 408) / 2, 'card centred horizontally');
  const header = await box(page, '.app-header');
  const message = await box(page, '.message');
  near(card.y - (header.y + header.height), message.y - (card.y + card.height), 'card centred vertically', 1);
  near(header.height, 68, 'header height');
  near(message.y + message.height, 820, 'message line at the bottom');
  near((await box(page, '.brand-mark')).width, 28, 'brand mark');
  const input = await box(page, 'input[type=email]');
  near(input.width, 408 - 56, 'input full width');
  near(input.height, 46, 'input height');
  assert.ok((await style(page, 'input[type=email]', 'fontWeight')) === '400', 'input text not bold like its label');
  near((await box(page, '.primary-button')).height, 48, 'button height');
  assert.ok((await style(page, '.message', 'color')) === 'rgb(104, 119, 111)', 'message line colour');
  assert.ok(errors.length === 0, errors.join('\n'));
  await shot(page, 'signin-480', { docsName: 'signin.png' });
  await context.close();
});

test('layout at 420 px and below: never narrower than 420, the card keeps 408 px', async () => {
  for (const width of [420, 360]) {
    const { page, context } = await readyOn('chatgpt', { width });
    const scrollWidth = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(scrollWidth === 420, `page width at ${width}: ${scrollWidth}`);
    near((await box(page, 'section.content')).width, 408, `card width at ${width}`);
    near((await box(page, 'section.content')).x, 6, `card centred at ${width}`);
    const panel = await box(page, '.balance-panel');
    const recharge = await box(page, '.recharge-button');
    assert.ok(recharge.x + recharge.width <= panel.x + panel.width - 20 + 0.5, `recharge inside at ${width}`);
    await shot(page, `chatgpt-${width}`);
    await context.close();
  }
});

test('ChatGPT tab at 480 px', async () => {
  const { page, context, errors } = await readyOn('chatgpt', { scale: 2 });
  assert.ok((await page.locator('#key-group').inputValue()) === '11', 'remembered group');
  assert.ok((await page.locator('#api-key').inputValue()) === '21', 'remembered key');
  assert.ok((await shown(page, '#api-key')) === 'Nurelo（sk-nur…8f2a）', 'key entry text');
  assert.ok((await page.locator('.balance-amount strong').textContent()) === 'US$1,234.50', 'balance');
  assert.ok((await page.locator('.enable-button').textContent()) === '启动ChatGPT', 'main action');
  near((await box(page, '.client-tabs [role=tab]')).height, 38, 'tab height');
  const [a, b] = await page.locator('.client-tabs [role=tab]').evaluateAll((tabs) => tabs.map((t) => t.getBoundingClientRect().width));
  near(a, b, 'tabs share the bar equally');
  assert.ok((await style(page, '#tab-chatgpt', 'color')) === 'rgb(11, 118, 91)', 'selected tab accent');
  assert.ok((await style(page, '.balance-amount strong', 'fontSize')) === '32px', 'amount size');
  assert.ok((await style(page, '#key-group', 'appearance')) === 'none', 'lists without native look');
  assert.ok(errors.length === 0, errors.join('\n'));
  await shot(page, 'chatgpt-480', { docsName: 'chatgpt.png' });
  await context.close();
});

test('Claude Code tab at 480 px, reached by keyboard', async () => {
  const { page, context } = await readyOn('chatgpt', { scale: 2 });
  await page.locator('#tab-chatgpt').focus();
  await page.keyboard.press('ArrowLeft');
  await page.locator('#api-key:enabled').waitFor();
  assert.ok((await page.evaluate(() => document.activeElement.id)) === 'tab-claude', 'focus moved to the Claude tab');
  assert.ok((await page.locator('#key-group').inputValue()) === '12', 'Claude group remembered');
  assert.ok((await page.locator('.enable-button').textContent()) === '保存 Claude Code 配置', 'main action');
  assert.ok((await page.locator('.restore-button').textContent()) === '恢复原 Claude Code 配置', 'the way back of Claude Code');
  const outline = await style(page, '#tab-claude', 'outlineStyle');
  assert.ok(outline === 'solid', `keyboard focus outline: ${outline}`);
  await page.locator('#tab-claude').evaluate((el) => el.blur());
  await shot(page, 'claude-480', { docsName: 'claude.png' });
  await context.close();
});

test('a very long balance wraps inside the panel and keeps the recharge button in the row', async () => {
  for (const width of [420, 480]) {
    const { page, context } = await open(
      connected({ restore_session: { value: { email: ACCOUNT.email, balance: 123456789012345678901234567890 } } }),
      { width },
    );
    await page.locator('.balance-amount strong').waitFor();
    const panel = await box(page, '.balance-panel');
    const amount = await box(page, '.balance-amount strong');
    const recharge = await box(page, '.recharge-button');
    assert.ok(amount.height > 60, `the amount wraps (height ${amount.height})`);
    assert.ok(recharge.x + recharge.width <= panel.x + panel.width - 20 + 0.5, 'recharge button inside the panel');
    near(recharge.x - (amount.x + amount.width), 16, 'recharge button 16 px away');
    assert.ok(recharge.width > 60 && recharge.height >= 36, 'recharge button keeps its size');
    const lines = await page.locator('.recharge-button').evaluate((el) => el.getClientRects().length);
    assert.ok(lines === 1, 'recharge label does not wrap');
    const scrollWidth = await page.evaluate(() => document.documentElement.scrollWidth);
    assert.ok(scrollWidth === Math.max(width, 420), `no horizontal overflow: ${scrollWidth}`);
    await shot(page, `long-balance-${width}`);
    await context.close();
  }
});

test('disabled buttons fade in place while an operation runs', async () => {
  const { page, context } = await readyOn('chatgpt', { answers: { enable_codex: { hold: true } } });
  const selectors = ['.enable-button', '.restore-button', '#tab-chatgpt', '#tab-claude', '.refresh-keys'];
  const before = await Promise.all(selectors.map((s) => box(page, s)));
  await page.locator('.enable-button').click();
  await page.locator('.enable-button:disabled').waitFor();
  assert.ok((await page.locator('.enable-button').textContent()) === '正在处理...', 'busy text');
  const after = await Promise.all(selectors.map((s) => box(page, s)));
  selectors.forEach((s, i) => {
    near(after[i].x, before[i].x, `${s} x`);
    near(after[i].y, before[i].y, `${s} y`);
    near(after[i].height, before[i].height, `${s} height`);
  });
  for (const s of selectors) {
    assert.ok((await style(page, s, 'opacity')) === '0.62', `${s} fades`);
    assert.ok((await style(page, s, 'cursor')) === 'wait', `${s} waiting cursor`);
  }
  assert.ok((await style(page, '.recharge-button', 'opacity')) === '1', 'recharge stays enabled');
  assert.ok((await style(page, '.sign-out', 'opacity')) === '1', 'sign-out stays enabled');
  await shot(page, 'busy-480');
  await page.evaluate(() =>
    window.__mock.release('enable_codex', {
      value: {
        balance: 1200,
        key: { id: 21, name: 'Nurelo', preview: 'sk-nur…8f2a' },
        key_created: false,
        launch_error: 'ChatGPT 未能在 10 秒内启动。',
        desktop_client: true,
      },
    }),
  );
  await page.locator('.message.error').waitFor();
  const text = await page.locator('.message').textContent();
  assert.ok(text === '配置已保存，但客户端未能按新配置启动：ChatGPT 未能在 10 秒内启动。', text);
  assert.ok((await style(page, '.message', 'color')) === 'rgb(163, 41, 41)', 'error colour');
  assert.ok((await style(page, '.message', 'backgroundColor')) === 'rgb(255, 244, 243)', 'error fill');
  await shot(page, 'launch-error-480');
  await context.close();
});

test('Chinese in its real weights: bold headings come from Noto Sans CJK Bold, never synthesised', async () => {
  const { page, context } = await open(signedOut());
  await page.getByRole('heading', { name: '连接你的 Codex' }).waitFor();
  assert.ok((await style(page, 'html', 'fontFamily')).includes('"Noto Sans CJK SC"'), 'the font stack names Noto CJK');
  const cdp = await context.newCDPSession(page);
  await cdp.send('DOM.enable');
  await cdp.send('CSS.enable');
  const { root } = await cdp.send('DOM.getDocument');
  const fontsOf = async (selector) => {
    const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector });
    const { fonts } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId });
    return fonts.map((font) => font.postScriptName);
  };
  for (const selector of ['h1', '.form-stack label span']) {
    const fonts = await fontsOf(selector);
    assert.ok(fonts.some((name) => /^NotoSansCJK\w*-Bold$/.test(name)), `${selector} is drawn with ${fonts}`);
  }
  const body = await fontsOf('.subtle');
  assert.ok(body.some((name) => /^NotoSansCJK\w*-Regular$/.test(name)), `the subtitle is drawn with ${body}`);
  await context.close();
});

test('the brand mark keeps its yellow ground when the picture is missing', async () => {
  const context = await newContext({ viewport: { width: 480, height: 820 } });
  await installMockShell(context, signedOut(), {});
  await context.route('**/logo.jpg', (route) => route.fulfill({ status: 404 }));
  const page = await context.newPage();
  await page.goto(`${origin}/index.html`);
  await page.getByRole('heading', { name: '连接你的 Codex' }).waitFor();
  assert.ok((await style(page, '.brand-mark', 'backgroundColor')) === 'rgb(255, 202, 53)', 'ground colour');
  near((await box(page, '.brand-mark')).width, 28, 'the mark keeps its size');
  await context.close();
});

test('the configuration note: centred, no margin of its own, lines broken only between words', async () => {
  for (const [tab, width] of [['chatgpt', 420], ['claude', 420], ['chatgpt', 480], ['claude', 480]]) {
    const { page, context } = await readyOn(tab, { width });
    const note = page.locator('.configuration-note');
    assert.ok((await style(page, '.configuration-note', 'textAlign')) === 'center', 'centred');
    assert.ok((await style(page, '.configuration-note', 'marginTop')) === '0px', 'no top margin');
    // Where each line ends: the last character of the note before a new line starts.
    const breaks = await note.evaluate((element) => {
      const text = element.firstChild;
      const range = document.createRange();
      const ends = [];
      let top = null;
      for (let i = 0; i < text.length; i += 1) {
        range.setStart(text, i);
        range.setEnd(text, i + 1);
        const rect = range.getClientRects()[0];
        if (!rect || rect.width === 0) continue;
        if (top !== null && rect.top > top + 2) ends.push([text.data[i - 1], text.data[i]]);
        top = rect.top;
      }
      return ends;
    });
    for (const [before, after] of breaks) {
      assert.ok(/[\s，。]/.test(before) || /\s/.test(after), `${tab} at ${width}: a line breaks between "${before}" and "${after}"`);
    }
    await context.close();
  }
});

test('keyboard focus shows a ring a little off every kind of button', async () => {
  const { page, context } = await open(connected({ list_available_groups: { value: [GROUPS[0]] } }), { scale: 2 });
  await page.getByRole('tab', { name: 'Claude Code' }).click();
  const reload = page.getByRole('button', { name: '重新加载分组' });
  await reload.waitFor();
  await page.keyboard.press('Shift+Tab'); // keyboard use, so that focus is shown
  await reload.focus();
  assert.ok((await style(page, '.group-feedback .quiet-button', 'outlineStyle')) === 'solid', 'ring drawn');
  assert.ok((await style(page, '.group-feedback .quiet-button', 'outlineWidth')) === '2px', 'ring width');
  assert.ok((await style(page, '.group-feedback .quiet-button', 'outlineColor')) === 'rgb(11, 118, 91)', 'ring colour');
  assert.ok(parseFloat(await style(page, '.group-feedback .quiet-button', 'outlineOffset')) >= 2, 'ring off the box');
  const button = await box(page, '.group-feedback .quiet-button');
  const text = await page.locator('.group-feedback .quiet-button').evaluate((element) => {
    const range = document.createRange();
    range.selectNodeContents(element);
    const rect = range.getBoundingClientRect();
    return { x: rect.x, width: rect.width };
  });
  assert.ok(text.x - button.x >= 4 && button.x + button.width - (text.x + text.width) >= 4, 'room between ring and text');
  near(text.x, (await box(page, '#group-error')).x, 'the label still lines up with the text above');
  await shot(page, 'focus-reload-groups-480');
  for (const selector of ['.sign-out', '.recharge-button']) {
    await page.locator(selector).focus();
    assert.ok((await style(page, selector, 'outlineStyle')) === 'solid', `${selector} ring`);
  }
  await context.close();
});

test('the signed-in view starts at the top: the heading stays put; after an action the 当前配置 line ends above the message line', async () => {
  const OFF = { relay: false, preview: null, model: null };
  // A long model name: the line the action brings takes two lines where the
  // one before it took one.
  const ON = { relay: true, preview: '••••8f2a', model: 'claude-sonnet-5-with-a-rather-long-name' };
  const done = { balance: 1200, key: { id: 21, name: 'Nurelo', preview: 'sk-nur…8f2a', quota: 0, quota_used: 0, expires_at: null }, key_created: false };
  for (const height of [560, 820, 1100]) {
    for (const tab of ['chatgpt', 'claude']) {
      const { page, context } = await open(
        connected({
          get_client_config: { hold: true },
          enable_codex: { value: { ...done, launch_error: null, desktop_client: true } },
          configure_claude: { value: done },
        }),
        { height },
      );
      const answerConfig = (value) => page.evaluate((answer) => window.__mock.release('get_client_config', answer), { value });
      const heading = () => box(page, '#account-title');
      await page.getByRole('heading', { name: ACCOUNT.email }).waitFor();
      const start = await heading();
      await page.waitForFunction(() => window.__mock.calls.some((c) => c.cmd === 'get_client_config'));
      await answerConfig(OFF);
      if (tab === 'claude') {
        await page.getByRole('tab', { name: 'Claude Code' }).click();
        near((await heading()).y, start.y, `${height}: the heading after the tab switch`);
        await page.waitForFunction(() => window.__mock.calls.filter((c) => c.cmd === 'get_client_config').length === 2);
        await answerConfig(OFF);
      }
      const group = tab === 'claude' ? '12' : '11';
      await page.locator(`#key-group option[value="${group}"]`).waitFor({ state: 'attached' });
      await page.locator('#key-group').selectOption(group);
      await page.locator('#api-key:enabled').waitFor();
      near((await heading()).y, start.y, `${height} ${tab}: the heading after a group is chosen`);
      await page.locator('#api-key').selectOption('21');
      const reads = await page.evaluate(() => window.__mock.calls.filter((c) => c.cmd === 'get_client_config').length);
      await page.locator('.enable-button').click();
      await page.waitForFunction((n) => window.__mock.calls.filter((c) => c.cmd === 'get_client_config').length > n, reads);
      await answerConfig(ON);
      await page.locator('.client-config .preview').waitFor();
      // The scroll follows the new line; give the page its frame.
      await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
      const line = await box(page, '.client-config');
      const message = await box(page, '.message');
      assert.ok(line.y + line.height <= message.y + 0.5, `${height} ${tab}: the line's bottom ${line.y + line.height} is below the message line's top ${message.y}`);
      assert.ok(line.y >= 0, `${height} ${tab}: the line is in the window`);
      await shot(page, `after-action-${tab}-${height}`);
      await context.close();
    }
  }
});
