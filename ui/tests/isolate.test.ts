import { describe, expect, it } from 'vitest';
import { isolated } from '../src/isolate';

const FSI = '\u2068';
const PDI = '\u2069';

describe('a value shown among the page’s words', () => {
  it.each([
    { name: 'plain Latin and Chinese stay as they are', value: 'Nurelo 工作电脑 ••••a101', shown: 'Nurelo 工作电脑 ••••a101' },
    { name: 'an empty value stays empty', value: '', shown: '' },
    { name: 'a right-to-left override is closed off', value: 'ab\u202ec', shown: `${FSI}ab\u202ec${PDI}` },
    { name: 'Hebrew and Arabic letters are closed off', value: 'שלום key', shown: `${FSI}שלום key${PDI}` },
    { name: 'Arabic', value: 'مفتاح', shown: `${FSI}مفتاح${PDI}` },
    { name: 'a stray closing mark cannot end the isolate early', value: `a${PDI}\u202eb`, shown: `${FSI}a\u202eb${PDI}` },
    { name: 'an isolate of its own left open is closed too', value: '\u2067ab', shown: `${FSI}\u2067ab${PDI}${PDI}` },
    { name: 'a matched isolate of its own is kept', value: `\u2067ab${PDI}c`, shown: `${FSI}\u2067ab${PDI}c${PDI}` },
  ])('$name', ({ value, shown }) => {
    expect(isolated(value)).toBe(shown);
  });
});
