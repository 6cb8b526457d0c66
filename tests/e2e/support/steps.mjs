// What a person does in the window, step by step, through real clicks and
// key presses.
import { answerDialog, dialogOf } from './display.mjs';
import { actOn, press, ready, textIs, typeInto } from './page.mjs';
import { waitFor } from './sandbox.mjs';

export { textIs };

// Presses the button SELECTOR, once it can be pressed, from the page's own
// turn, as a person does: its confirm() then holds the page until the
// window's dialog is answered, not WebDriver with it. Then answers the dialog
// by key ("accept" or "dismiss"; X11 only, see dialogsAnswerable).
export async function confirmed(d, selector, answer) {
  await ready(d, selector);
  await d.executeScript(`setTimeout(() => document.querySelector(${JSON.stringify(selector)}).click(), 0)`);
  const dialog = await waitFor(() => dialogOf('Nurelo'), 'the confirmation dialog');
  if (!answerDialog(dialog, answer)) throw new Error('the dialog could not be answered');
  await waitFor(() => !dialogOf('Nurelo'), 'the dialog to close');
}

// What the sign-in form holds, once it is shown.
export async function signInForm(d) {
  return waitFor(() => d.executeScript(`const q = (s) => document.querySelector(s);
    const [email, password, remember] = ['input[type=email]', 'input[type=password]', '.remember-option input[type=checkbox]'].map(q);
    return email && password && remember && { email: email.value, password: password.value, remember: remember.checked };`),
  'the sign-in form');
}

export async function signIn(d, email, password, { remember = false, submit = true } = {}) {
  await typeInto(d, 'input[type=email]', email);
  await typeInto(d, 'input[type=password]', password);
  await actOn(d, '.remember-option input[type=checkbox]', async (box) => {
    if ((await box.isSelected()) !== remember) await box.click();
  }, 'the "remember" box');
  if (submit) await press(d, 'button[type=submit]');
}

// The 当前配置 line of the panel reads TEXT.
export const configLineIs = (d, text) => textIs(d, '#connection-panel p.client-config', text);
