// The page in the window, as the tests look at it and act on it. Every
// helper that acts on an element first waits until the element is there and
// can take the action (shown and enabled; for a list, the entry offered), and
// looks it up again at each try, since a redraw may replace it between two
// WebDriver commands. A view that has just appeared is still loading what it
// shows (the groups, the keys), so acting at once would find nothing. A wait
// that ends names what did not come and what was there instead.
import { By } from 'selenium-webdriver';
import { waitFor } from './sandbox.mjs';

// How long an element may take to become usable: longer than any load of
// the page against the reference relay on a busy machine.
const USABLE_MS = 20000;

// WebDriver's answers for "not now": the element went, was replaced or was
// covered between the look and the action, which then did not happen.
const NOT_NOW = new Set([
  'NoSuchElementError', 'StaleElementReferenceError', 'ElementNotInteractableError',
  'ElementClickInterceptedError', 'InvalidElementStateError',
]);
const notNow = (e) => NOT_NOW.has(e?.name);

// Waits for CHECK (true when done) within TIMEOUT_MS; a timeout says WHAT and
// what DESCRIBE tells of the page then.
async function until(check, what, describe, timeoutMs = USABLE_MS) {
  try {
    await waitFor(check, what, timeoutMs);
  } catch (e) {
    if (!/^timed out/.test(e.message)) throw e;
    throw new Error(`${e.message}; ${await describe()}`);
  }
}

// What the element CSS is now: { element } when shown and enabled, else
// { state } saying why not.
async function usable(d, css) {
  try {
    const [element] = await d.findElements(By.css(css));
    if (!element) return { state: 'it is not on the page' };
    if (!(await element.isDisplayed())) return { state: 'it is hidden' };
    if (!(await element.isEnabled())) return { state: 'it is disabled' };
    return { element };
  } catch (e) {
    if (notNow(e)) return { state: 'it was replaced while looked at' };
    throw e;
  }
}

// Runs ACTION on the element CSS once it is shown and enabled, again on the
// new one if it was replaced under the action; ACTION's result.
export async function actOn(d, css, action, what = `${css} to be usable`) {
  let last = 'it was not looked at';
  let result;
  await until(async () => {
    const { element, state } = await usable(d, css);
    if (!element) {
      last = state;
      return false;
    }
    try {
      result = await action(element);
      return true;
    } catch (e) {
      if (!notNow(e)) throw e;
      last = `the action was refused (${e.name})`;
      return false;
    }
  }, what, () => last);
  return result;
}

// The element CSS once it is shown and enabled.
export const ready = (d, css) => actOn(d, css, (element) => element, `${css} to be shown and enabled`);

// A real click on the element CSS once it can be pressed.
export const press = (d, css) => actOn(d, css, (element) => element.click(), `${css} to be pressable`);

// Text typed into the field CSS, what it held first cleared.
export const typeInto = (d, css, text) => actOn(d, css, async (field) => {
  await field.clear();
  await field.sendKeys(text);
}, `the field ${css}`);

// The text of the element CSS, or "(none)" while it is not there.
async function textOf(d, css) {
  try {
    return await d.findElement(By.css(css)).getText();
  } catch (e) {
    if (notNow(e)) return '(none)';
    throw e;
  }
}

// Waits until the element CSS reads TEXT (20 s at most); the failure says what
// it read last.
export async function textIs(d, css, text, what = `${css} "${text}"`) {
  let last = '(none)';
  await until(async () => (last = await textOf(d, css)) === text, what, () => `it reads "${last}"`);
}

export function messageLine(d) {
  return d.findElement(By.css('p.message'));
}

export async function messageIs(d, text, { error } = {}) {
  await textIs(d, 'p.message', text, `the message "${text}"`);
  if (error !== undefined) {
    const cls = await messageLine(d).getAttribute('class');
    if (cls.split(' ').includes('error') !== error) throw new Error(`message style is "${cls}"`);
  }
}

// Waits until the first-level heading reads TEXT (the view has appeared; what
// it loads may still be on its way).
export async function viewIs(d, text, timeoutMs = 15000) {
  let last = '(none)';
  await until(async () => (last = await textOf(d, 'h1')) === text, `the view "${text}"`,
    () => `the heading reads "${last}"`, timeoutMs);
}

// The <select> by id: its value and its entries; none while it is not shown.
export async function selectState(d, id) {
  return d.executeScript(`const s = document.getElementById(arguments[0]);
    return s && { value: s.value, disabled: s.disabled,
      options: [...s.options].map((o) => ({ value: o.value, text: o.text, disabled: o.disabled })) };`, id);
}

const describeList = (s) => (!s ? 'it is not on the page'
  : `it ${s.disabled ? 'is disabled' : 'is enabled'}, reads "${s.value}", offers ` +
    `${s.options.map((o) => `"${o.value}"${o.disabled ? ' (disabled)' : ''} ${o.text}`).join(', ') || 'nothing'}`);

// A real choice in a list, once the list is enabled and offers VALUE: a
// WebDriver click on the entry, which selects it as a person's choice in the
// list's menu does (opening the menu first would leave the list showing the
// menu's entry, not the chosen one). Done when the list reads VALUE.
export async function choose(d, id, value) {
  let last = null;
  const option = By.css(`option[value=${JSON.stringify(value)}]`);
  await until(async () => {
    last = await selectState(d, id);
    const entry = last?.options.find((o) => o.value === value);
    if (!last || last.disabled || !entry || entry.disabled) return false;
    if (last.value !== value) {
      try {
        await d.findElement(By.id(id)).findElement(option).click();
      } catch (e) {
        if (notNow(e)) return false;
        throw e;
      }
      last = await selectState(d, id);
    }
    return last?.value === value;
  }, `the list ${id} to offer "${value}" and take it`, () => describeList(last));
}

// Waits until the list is enabled and offers VALUE as an enabled entry; its state.
export async function listOffers(d, id, value) {
  let last = null;
  await until(async () => {
    last = await selectState(d, id);
    const entry = last?.options.find((o) => o.value === value);
    return last && !last.disabled && entry && !entry.disabled;
  }, `the list ${id} to offer "${value}"`, () => describeList(last));
  return last;
}

// Waits until the list is shown and enabled (its load has finished); its state.
export async function listReady(d, id) {
  let last = null;
  await until(async () => {
    last = await selectState(d, id);
    return last && !last.disabled;
  }, `the list ${id}`, () => describeList(last), 15000);
  return last;
}
