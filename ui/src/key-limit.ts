import { formatBalance } from './format';
import type { ListedKey } from './types';

// The quiet line under the key list: what the chosen key has spent against
// its limit, and when it expires.

/** A limit or spending beyond this is no real key's; the line then says "unlimited" rather than a wrong figure. */
const MAX_FIGURE = 1e9;
const WEEK_MS = 7 * 24 * 60 * 60 * 1000;

const RFC3339 = /^(\d{4})-(\d{2})-(\d{2})[Tt](\d{2}):(\d{2}):(\d{2})(\.\d{1,9})?(?:([Zz])|([+-])(\d{2}):(\d{2}))$/;

const figure = (value: unknown): number | null =>
  typeof value === 'number' && Number.isFinite(value) && value >= 0 && value <= MAX_FIGURE ? value : null;

/** The instant of an RFC 3339 date-time with offset, or null when it is not one (a day that no month has, say). */
export function parseExpiry(text: unknown): Date | null {
  if (typeof text !== 'string') return null;
  const m = RFC3339.exec(text);
  if (!m) return null;
  const [year, month, day, hour, minute, second] = m.slice(1, 7).map(Number);
  if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 60) return null;
  const local = new Date(Date.UTC(year, month - 1, day, hour, minute, Math.min(second, 59)));
  local.setUTCFullYear(year); // years 0-99 are not 1900-1999
  if (local.getUTCDate() !== day) return null;
  let offsetMinutes = 0;
  if (!m[8]) {
    const hours = Number(m[10]);
    const minutes = Number(m[11]);
    if (hours > 23 || minutes > 59) return null;
    offsetMinutes = (m[9] === '-' ? -1 : 1) * (hours * 60 + minutes);
  }
  const fraction = m[7] ? Math.floor(Number(m[7]) * 1000) : 0;
  return new Date(local.getTime() - offsetMinutes * 60_000 + fraction);
}

const twoDigits = (n: number) => String(n).padStart(2, '0');

/** The day in the web view's time zone: "2027-03-15". */
const localDay = (date: Date) =>
  `${String(date.getFullYear()).padStart(4, '0')}-${twoDigits(date.getMonth() + 1)}-${twoDigits(date.getDate())}`;

export interface KeyLimit {
  text: string;
  /** Less than 10 % of a limited key left, or it expires within 7 days. */
  warning: boolean;
}

/** The line for a listed key, or null when the page holds no figures for it. */
export function keyLimit(key: ListedKey, now: number): KeyLimit | null {
  if (!('quota' in key) && !('quota_used' in key) && !('expires_at' in key)) return null;
  const quota = figure(key.quota);
  const used = figure(key.quota_used);
  const limited = quota !== null && quota > 0 && used !== null;
  let text = limited ? `已用 ${formatBalance(used)} / 额度 ${formatBalance(quota)}` : '额度不限';
  let warning = limited && quota - used < quota * 0.1;
  const expiry = parseExpiry(key.expires_at);
  if (expiry) {
    text += ` · ${localDay(expiry)} 到期`;
    if (expiry.getTime() - now < WEEK_MS) warning = true;
  }
  return { text, warning };
}
