const usd = new Intl.NumberFormat('zh-CN', { style: 'currency', currency: 'USD' });

/** The balance in US dollars by the zh-CN CLDR rules: 1234.5 → "US$1,234.50". */
export function formatBalance(balance: number): string {
  return usd.format(balance);
}
