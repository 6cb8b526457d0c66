// Values from the relay or from a client's files, shown among the page's own
// words: a right-to-left letter or a direction control inside one must never
// reorder what stands around it. In HTML such a value sits in a <bdi>; in
// plain-text places (list entries) it gets Unicode's isolate marks.

// Characters that can move text around them: the direction controls and the
// right-to-left scripts (Hebrew, Arabic and their neighbours). A value
// without any of them reads the same isolated or not, so it stays as it is.
const REORDERING = /[\p{Bidi_Control}\u0590-\u08ff\ufb1d-\ufdff\ufe70-\ufefe\u{10800}-\u{10fff}\u{1e800}-\u{1efff}]/u;
const FSI = '\u2068';
const PDI = '\u2069';

/** VALUE as plain text that cannot reorder its surroundings. */
export function isolated(value: string): string {
  if (!REORDERING.test(value)) return value;
  // A closing mark of the value's own that opened nothing would end the
  // isolate early: it is dropped. Overrides left open end at the closing mark.
  let open = 0;
  let inner = '';
  for (const ch of value) {
    if (ch === '\u2066' || ch === '\u2067' || ch === FSI) open += 1;
    if (ch === PDI) {
      if (open === 0) continue;
      open -= 1;
    }
    inner += ch;
  }
  return `${FSI}${inner}${PDI.repeat(open + 1)}`;
}
