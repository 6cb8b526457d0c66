// The accessibility audit: axe-core over every view and state of the page.

import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { audit } from './audit.mjs';
import { pageStates } from './states.mjs';
import { ui, startBrowser, stopBrowser } from './support.mjs';

before(startBrowser);
after(stopBrowser);


/** The findings that the page's fixed palette and texts cause, as ui/README.md lists them. */
function allowedFindings() {
  const readme = readFileSync(join(ui, 'README.md'), 'utf8');
  // A row that is not about contrast has "—" for the colours and the ratio.
  const cell = (text) => (text === '—' ? undefined : text);
  return [...readme.matchAll(/^\| ([a-z-]+) \| `([^`]+)` \| (#[0-9a-f]{6}|—) \| (#[0-9a-f]{6}|—) \| ([\d.]+|—) \|/gm)].map(
    ([, rule, target, fg, bg, ratio]) => ({ rule, target, fg: cell(fg), bg: cell(bg), ratio: cell(ratio) && Number(ratio) }),
  );
}

test('accessibility: every view and state passes axe-core, but for the listed findings', async () => {
  const allowed = allowedFindings();
  assert.ok(allowed.length > 0, 'the table of ui/README.md was read');
  const matches = (finding) => (entry) =>
    entry.rule === finding.rule && entry.target === finding.target && entry.fg === finding.fg &&
    entry.bg === finding.bg && entry.ratio === finding.ratio;
  const unexpected = [];
  const seen = new Set();
  for (const [state, reach] of pageStates) {
    const { page, context } = await reach();
    for (const finding of await audit(page)) {
      const entry = allowed.find(matches(finding));
      if (entry) seen.add(entry);
      else unexpected.push(`${state}: ${finding.rule} at ${finding.target}\n      ${finding.text.replace(/\n/g, '\n      ')}`);
    }
    await context.close();
  }
  assert.ok(unexpected.length === 0, `violations:\n    ${unexpected.join('\n    ')}`);
  const unseen = allowed.filter((entry) => !seen.has(entry));
  assert.ok(unseen.length === 0, `listed in ui/README.md but no longer found: ${JSON.stringify(unseen)}`);
});
