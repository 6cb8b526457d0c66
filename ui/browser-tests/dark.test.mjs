// The page under the desktop's dark style (prefers-color-scheme: dark): every
// view keeps its layout, reads well (no contrast finding of axe-core), and
// follows a change of the style at once, without a reload; and the light
// look is what it would be without the dark block. Screenshots of every view
// in dark go to screenshots/dark-*.png.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { audit } from './audit.mjs';
import { pageStates } from './states.mjs';
import { open, readyOn, shot, signedOut, style, startBrowser, stopBrowser } from './support.mjs';

before(startBrowser);
after(stopBrowser);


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
  for (const [name, reach] of pageStates) {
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
