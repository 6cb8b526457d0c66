// The window of the program installed in a minimal Debian root, driven from
// outside through the WebKitWebDriver that runs inside it:
//   node minimal-root-window.mjs DRIVER_URL BINARY SCREENSHOT.png
// Checks that the sign-in view's Chinese texts are drawn with real glyphs,
// signs the demo account in, and sees the session restored from the keyring
// at the next start.
import { createRequire } from 'node:module';
import { execFileSync } from 'node:child_process';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const require = createRequire(join(dirname(fileURLToPath(import.meta.url)), '../e2e/package.json'));
const { Builder, By } = require('selenium-webdriver');

const [driverUrl, binary, shot] = process.argv.slice(2);
const SIGN_IN = '连接你的 Codex';
const EMAIL = 'demo@nurelo.example';

// A WebDriver command that never answers would hang the run: each step is
// bounded and named, so a stall says where it happened.
async function step(what, promise, ms = 60000) {
  let timer;
  const stall = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what}: no answer in ${ms / 1000} s`)), ms);
  });
  try { return await Promise.race([promise, stall]); } finally { clearTimeout(timer); }
}

const launch = () => step('starting the program', new Builder().usingServer(driverUrl)
  .withCapabilities({ browserName: 'Nurelo', 'webkitgtk:browserOptions': { binary, args: ['--automation'] } })
  .build(), 120000);

async function headingIs(d, text, timeoutMs = 30000) {
  const end = Date.now() + timeoutMs;
  let seen = '';
  for (;;) {
    try { seen = await step('reading the heading', d.findElement(By.css('h1')).getText()); } catch { /* not loaded yet */ }
    if (seen === text) return;
    if (Date.now() > end) throw new Error(`the heading reads "${seen}", not "${text}"`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

// Each Chinese character of every visible text, drawn alone in that text's
// own font. Without a font that has the glyph every character comes out as
// the same box (or nothing), so the drawings must differ from each other and
// from a code point that no font has.
const GLYPH_CHECK = `
  const canvas = document.createElement('canvas');
  canvas.width = canvas.height = 48;
  const ctx = canvas.getContext('2d', { willReadFrequently: true });
  const draw = (font, ch) => {
    ctx.clearRect(0, 0, 48, 48);
    ctx.font = font; ctx.fillStyle = '#000'; ctx.textBaseline = 'top';
    ctx.fillText(ch, 4, 4);
    const px = ctx.getImageData(0, 0, 48, 48).data;
    let ink = 0, sig = '';
    for (let i = 3; i < px.length; i += 4) { if (px[i]) ink++; sig += px[i] > 127 ? '1' : '0'; }
    return { ink, sig };
  };
  const out = { texts: 0, chars: 0, weights: [], bad: [] };
  const seen = new Map();
  for (const el of document.querySelectorAll('body *')) {
    const own = [...el.childNodes].filter((n) => n.nodeType === 3).map((n) => n.textContent).join('');
    const han = [...new Set(own.match(/[\\u4e00-\\u9fff]/g) || [])];
    if (!han.length || !el.getClientRects().length) continue;
    const s = getComputedStyle(el);
    const font = s.fontStyle + ' ' + s.fontWeight + ' 32px ' + s.fontFamily;
    if (!out.weights.includes(s.fontWeight)) out.weights.push(s.fontWeight);
    out.texts++;
    const missing = draw(font, '\\u{10FFFD}').sig;
    for (const ch of han) {
      const g = draw(font, ch);
      out.chars++;
      if (g.ink === 0 || g.sig === missing) out.bad.push(ch + ' in "' + own.trim() + '"');
      const key = font + '|' + g.sig;
      if (seen.has(key) && seen.get(key) !== ch) out.bad.push(ch + ' drawn like ' + seen.get(key));
      seen.set(key, ch);
    }
  }
  return out;`;

let d = await launch();
try {
  await headingIs(d, SIGN_IN);
  const glyphs = await step('the glyph check', d.executeScript(GLYPH_CHECK));
  // WebKitGTK's own screenshot command never answers under Xvfb: the
  // display is captured from outside instead.
  execFileSync('import', ['-display', process.env.DISPLAY, '-window', 'root', shot], { timeout: 30000 });
  if (glyphs.chars < 10 || glyphs.bad.length)
    throw new Error(`Chinese text not drawn: ${JSON.stringify(glyphs)}`);
  console.log(`sign-in view: ${glyphs.chars} Chinese characters in ${glyphs.texts} texts drawn with real glyphs ` +
    `(font weights ${glyphs.weights.join(', ')}); screenshot ${shot}`);

  await d.findElement(By.css('input[type=email]')).sendKeys(EMAIL);
  await d.findElement(By.css('input[type=password]')).sendKeys('nurelo-demo');
  await d.findElement(By.css('button[type=submit]')).click();
  await headingIs(d, EMAIL);
  console.log('the demo account signed in');
} finally {
  await step('closing the program', d.quit()).catch((e) => console.error(e.message));
}

d = await launch();
try {
  await headingIs(d, EMAIL);
  console.log('the next start restored the session from the keyring');
} finally {
  await step('closing the program', d.quit()).catch((e) => console.error(e.message));
}
