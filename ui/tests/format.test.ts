import { describe, expect, it } from 'vitest';
import { formatBalance } from '../src/format';

describe('formatBalance: US dollars by the zh-CN CLDR rules', () => {
  it.each([
    [1234.5, 'US$1,234.50'],
    [0, 'US$0.00'],
    [7, 'US$7.00'],
    [0.005, 'US$0.01'],
    [1234567.891, 'US$1,234,567.89'],
    [-12.3, '-US$12.30'],
  ])('%s shows as %s', (balance, text) => {
    expect(formatBalance(balance)).toBe(text);
  });
});
