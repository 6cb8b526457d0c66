// What a person does in the window, step by step, through real clicks and
// key presses.
import { By } from 'selenium-webdriver';
import { answerDialog, dialogOf } from './display.mjs';
import { waitFor } from './world.mjs';

// Presses the button SELECTOR from the page's own turn, as a person does: its
// confirm() then holds the page until the window's dialog is answered, not
// WebDriver with it. Then answers the dialog by key ("accept" or "dismiss";
// X11 only, see dialogsAnswerable).
export async function confirmed(d, selector, answer) {
  await d.executeScript(`setTimeout(() => document.querySelector(${JSON.stringify(selector)}).click(), 0)`);
  const dialog = await waitFor(() => dialogOf('Nurelo'), 'the confirmation dialog');
  if (!answerDialog(dialog, answer)) throw new Error('the dialog could not be answered');
  await waitFor(() => !dialogOf('Nurelo'), 'the dialog to close');
}

export async function signInForm(d) {
  return d.executeScript(`const q = (s) => document.querySelector(s);
    return { email: q('input[type=email]').value, password: q('input[type=password]').value,
             remember: q('.remember-option input[type=checkbox]').checked };`);
}

export async function signIn(d, email, password, { remember = false, submit = true } = {}) {
  const emailField = d.findElement(By.css('input[type=email]'));
  await emailField.clear();
  await emailField.sendKeys(email);
  const passwordField = d.findElement(By.css('input[type=password]'));
  await passwordField.clear();
  await passwordField.sendKeys(password);
  const box = d.findElement(By.css('.remember-option input[type=checkbox]'));
  if ((await box.isSelected()) !== remember) await box.click();
  if (submit) await d.findElement(By.css('button[type=submit]')).click();
}

// Waits until the element CSS reads TEXT (20 s at most); the failure says what
// it read last.
export async function textIs(d, css, text) {
  let last = '';
  await waitFor(async () => {
    try {
      last = await d.findElement(By.css(css)).getText();
    } catch {
      last = '(none)';
    }
    return last === text;
  }, `${css} "${text}"`, 20000).catch((e) => {
    throw new Error(`${e.message}; it reads "${last}"`);
  });
}

// The 当前配置 line of the panel reads TEXT.
export const configLineIs = (d, text) => textIs(d, '#connection-panel p.client-config', text);
