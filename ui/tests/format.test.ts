import { describe, expect, it } from 'vitest';
import { formatBalance } from '../src/format';
import sharedCases from '../../tests/fixtures/key-lines.json';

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

// The table the core's own money words are held to as well (tests/app/figures_test.cpp).
const shared = sharedCases as unknown as { money: [number | string, string][] };
const numberOf = (value: number | string) => (typeof value === 'number' ? value : Number(value));

describe('formatBalance: the cases the core shares', () => {
  it.each(shared.money)('%s shows as %s', (value, text) => {
    expect(formatBalance(numberOf(value))).toBe(text);
  });
});
