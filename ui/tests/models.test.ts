import { describe, expect, it } from 'vitest';
import { tabs } from '../src/tabs';
import claudeHeader from '../../src/clients/claude.hpp?raw';
import codexHeader from '../../src/clients/codex_config_text.hpp?raw';

// The page offers the models that the core accepts: the same set on each tab
// as the core's list (the page keeps its own order).

/** The string literals of `kModels = {...}` in a C++ header. */
function coreModels(header: string): string[] {
  const list = /\bkModels\s*=\s*\{([^}]*)\}/.exec(header);
  if (!list) throw new Error('no kModels list in the header');
  return [...list[1].matchAll(/"([^"\\]*)"/g)].map((literal) => literal[1]);
}

describe('model lists', () => {
  it.each([
    ['chatgpt', codexHeader],
    ['claude', claudeHeader],
  ] as const)('the %s tab offers exactly the models the core accepts', (tab, header) => {
    const core = coreModels(header);
    expect(core.length).toBeGreaterThan(0);
    expect([...tabs[tab].models].sort()).toEqual([...core].sort());
    expect(new Set(tabs[tab].models).size).toBe(tabs[tab].models.length);
  });
});
