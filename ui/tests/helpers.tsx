import { cleanup, render, screen, waitFor } from '@testing-library/preact';
import { afterEach, beforeEach, expect } from 'vitest';
import { App } from '../src/app';
import {
  commandContract,
  contractRecords,
  type CommandArgs,
  type CommandName,
  type CommandResult,
  type CommandSpec,
  type ListedKey,
  type Shape,
} from '../src/commands';
import { conforms } from '../src/events';

export const SITE = 'https://nurelo.example';

export interface Call {
  cmd: string;
  args: unknown;
}

/**
 * What a mocked command answers: its result, or a function of its arguments
 * that gives the result, a failure or a pending answer.
 */
export type Answer<K extends CommandName> =
  | CommandResult<K>
  | ((args: CommandArgs<K>) => CommandResult<K> | Promise<CommandResult<K>>);

/** A mocked core: the answer of each command a test expects. */
export type Answers = { [K in CommandName]?: Answer<K> };

/** A failure as WebKit delivers it: a rejected Error whose message is the core's text. */
export const fail = (message: string) => () => Promise.reject(new Error(message));

export interface Deferred<T = unknown> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(error: unknown): void;
}

export function deferred<T = unknown>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (error: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/**
 * What is wrong with a call by the core's command table: an unknown command,
 * an argument it does not take, one missing or of another type. Empty when
 * the core would decode it.
 */
export function contractProblem(cmd: string, args: Record<string, unknown>): string {
  const command = (commandContract as Record<string, CommandSpec | undefined>)[cmd];
  if (!command) return `${cmd} is no command of the core`;
  for (const key of Object.keys(args)) if (!(key in command.args)) return `${cmd} takes no argument ${key}`;
  for (const [key, { type, optional }] of Object.entries(command.args)) {
    const value = args[key];
    if (value === undefined || value === null ? !optional : typeof value !== type) {
      return `${cmd}: argument ${key} must be ${type}${optional ? ' or null' : ''}`;
    }
  }
  return '';
}

const shapeName = (shape: Shape): string =>
  typeof shape === 'string'
    ? shape
    : 'nullable' in shape
      ? `${shapeName(shape.nullable)} | null`
      : 'list' in shape
        ? `${shapeName(shape.list)}[]`
        : shape.record;

/**
 * What is wrong with a mocked answer by the core's command table: a value
 * the core could not send, such as a record without one of its members or
 * with one of another type. Empty when the core could answer it.
 */
export function answerProblem(cmd: string, value: unknown): string {
  const { result } = commandContract[cmd as CommandName];
  if (conforms(value, result, contractRecords)) return '';
  const wrong =
    typeof result === 'object' && 'record' in result && typeof value === 'object' && value !== null
      ? Object.entries(contractRecords[result.record])
          .filter(([member, shape]) => !(member in value) || !conforms((value as Record<string, unknown>)[member], shape, contractRecords))
          .map(([member]) => member)
      : [];
  return `${cmd} answers ${shapeName(result)}, not ${JSON.stringify(value)}${wrong.length ? ` (${wrong.join(', ')})` : ''}`;
}

let installed: Bridge | undefined;

export interface Bridge {
  calls: Call[];
  /** Calls the core would have refused, and answers it could not give, by its command table. */
  violations: string[];
  opened: string[];
  answers: Answers;
  /** Calls of one command, their argument objects in order. */
  argsOf(cmd: string): unknown[];
  openResult: () => Promise<unknown>;
}

/** Installs a mocked shell: the command bridge, the opener and the relay origin. */
export function installBridge(answers: Answers): Bridge {
  const bridge: Bridge = {
    calls: [],
    violations: [],
    opened: [],
    answers,
    argsOf: (cmd) => bridge.calls.filter((call) => call.cmd === cmd).map((call) => call.args),
    openResult: () => Promise.resolve(undefined),
  };
  installed = bridge;
  window.__NURELO__ = { serviceSiteUrl: SITE };
  window.webkit = {
    messageHandlers: {
      tandrel: {
        postMessage(message: unknown) {
          const { cmd, args } = message as { cmd: string; args: Record<string, unknown> };
          bridge.calls.push({ cmd, args });
          const problem = contractProblem(cmd, args);
          if (problem) {
            bridge.violations.push(problem);
            return Promise.reject(new Error(problem));
          }
          if (!(cmd in bridge.answers)) return Promise.reject(new Error(`no answer for ${cmd}`));
          const answer: unknown = bridge.answers[cmd as CommandName];
          const given = typeof answer === 'function' ? (answer as (a: unknown) => unknown)(args) : answer;
          return Promise.resolve(given).then((value) => {
            const wrong = answerProblem(cmd, value);
            if (!wrong) return value;
            bridge.violations.push(wrong);
            throw new Error(wrong);
          });
        },
      },
      opener: {
        postMessage(message: unknown) {
          bridge.opened.push((message as { url: string }).url);
          bridge.calls.push({ cmd: 'openExternal', args: message });
          return bridge.openResult();
        },
      },
    },
  };
  return bridge;
}

export const ACCOUNT = { email: 'Dev@Example.com', balance: 1234.5 };

/** One group a client. */
export const GROUPS = [
  { id: 11, name: 'OpenAI', platform: 'openai' },
  { id: 12, name: 'Claude', platform: 'anthropic' },
];

/** A key of a group as the core lists it: without a limit and without an expiry. */
export const listedKey = (id: number, name: string, preview: string): ListedKey => ({
  id,
  name,
  preview,
  quota: 0,
  quota_used: 0,
  expires_at: null,
});

/** A client whose files do not point at the relay. */
export const NOT_ON_RELAY = { relay: false, preview: null, model: null };

/** A signed-in world: restore_session gives the account; no credentials saved. */
export function signedIn(extra: Answers = {}): Bridge {
  return installBridge({
    restore_session: ACCOUNT,
    get_saved_credentials: null,
    logout: null,
    list_available_groups: [],
    list_group_keys: [],
    get_client_config: NOT_ON_RELAY,
    ...extra,
  });
}

export function renderApp() {
  return render(<App />);
}

export const messageLine = () => document.querySelector('.message') as HTMLElement;
/** The 当前配置 line, whose values sit in elements of their own. */
export const configLine = () => document.querySelector('.client-config') as HTMLElement | null;
export const select = (id: string) => document.getElementById(id) as HTMLSelectElement;
export const optionTexts = (id: string) => Array.from(select(id).options).map((option) => option.textContent);
export const optionValues = (id: string) => Array.from(select(id).options).map((option) => option.value);
export const button = (name: string | RegExp) => screen.getByRole('button', { name }) as HTMLButtonElement;

export const tab = (name: string) => screen.getByRole('tab', { name }) as HTMLButtonElement;
export const groupsShown = () => waitFor(() => expect(select('key-group').disabled).toBe(false));
export const keysShown = () => waitFor(() => expect(select('api-key').disabled).toBe(false));

/** Once a key is chosen it is checked in the background: waits until that call is out, so a test can count its own. */
export async function chosenKeyChecked(bridge: { calls: { cmd: string }[] }) {
  if (/^[1-9][0-9]*$/.test(select('api-key').value)) {
    await waitFor(() => expect(bridge.calls.some((c) => c.cmd === 'check_connection')).toBe(true));
  }
}

/** Lets the answers already given and the updates they cause run. */
export const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

/** The storage keys of ACCOUNT's selection records, one a tab. */
export const CHATGPT_KEY = 'tandrel.selection.v1:dev@example.com';
export const CLAUDE_KEY = 'tandrel.selection.v1:claude:dev@example.com';

/** A selection record, as the page writes it. */
export const record = (groupId: string, keyId: string, model: string) => JSON.stringify({ groupId, keyId, model });

/** Stored selection record, as the page writes it. */
export const stored = (key: string) => window.localStorage.getItem(key);

export function useCleanWorld() {
  beforeEach(() => {
    window.localStorage.clear();
  });
  afterEach(() => {
    cleanup();
    const violations = installed?.violations ?? [];
    installed = undefined;
    expect(violations, 'calls the core would refuse, answers it could not give').toEqual([]);
    delete window.webkit;
    delete window.__NURELO__;
    window.localStorage.clear();
  });
}
