// The shell as the page sees it, for the browser tests: the relay origin, the
// command bridge and the opener, with answers from a scenario.
// A scenario maps a command to { value }, { error } (the core's message, sent
// as WebKit does: a rejected Error) or { hold: true } (answered later through
// window.__mock.release(cmd, answer)).

import { readFileSync } from 'node:fs';

export const SITE = 'https://nurelo.example';

// The core's command table (made from it, as ui/src/commands.ts is): a call
// it would refuse, a scenario answering a command it does not have, or an
// answer the core could not send (a member missing or of another type) fails.
const contract = JSON.parse(readFileSync(new URL('../src/command-contract.json', import.meta.url), 'utf8'));
export const violations = [];

/**
 * What keeps VALUE from having SHAPE (the contract's, see Shape in
 * ui/src/commands.ts), named by where it is; empty when it has it. Runs here
 * and, as its source, in the page.
 */
function answerProblem(value, shape, records, at = 'the answer') {
  if (typeof shape === 'string') {
    const fits = {
      string: typeof value === 'string',
      boolean: typeof value === 'boolean',
      integer: Number.isInteger(value),
      figure: value === null || (typeof value === 'number' && Number.isFinite(value)),
      null: value === null,
    }[shape];
    return fits ? '' : `${at} is ${JSON.stringify(value) ?? 'missing'}, not ${shape === 'figure' ? 'a number' : shape}`;
  }
  if ('nullable' in shape) return value === null ? '' : answerProblem(value, shape.nullable, records, at);
  if ('list' in shape) {
    if (!Array.isArray(value)) return `${at} is not a list`;
    for (const [i, item] of value.entries()) {
      const problem = answerProblem(item, shape.list, records, `${at}[${i}]`);
      if (problem) return problem;
    }
    return '';
  }
  if (typeof value !== 'object' || value === null || Array.isArray(value)) return `${at} is not a ${shape.record}`;
  for (const [member, memberShape] of Object.entries(records[shape.record])) {
    if (!(member in value)) return `${at} (${shape.record}) has no ${member}`;
    const problem = answerProblem(value[member], memberShape, records, `${at}.${member}`);
    if (problem) return problem;
  }
  return '';
}

export async function installMockShell(context, scenario, storage) {
  for (const [cmd, answer] of Object.entries(scenario)) {
    if (!(cmd in contract.commands)) throw new Error(`the scenario answers ${cmd}, which is no command of the core`);
    const answered = answer.error === undefined && !answer.hold;
    const problem = answered ? answerProblem(answer.value ?? null, contract.commands[cmd].result, contract.records) : '';
    if (problem) throw new Error(`the scenario's answer to ${cmd}: ${problem}`);
  }
  await context.exposeFunction('__contractViolation', (problem) => violations.push(problem));
  const init = ({ scenario, storage, site, contract }, answerProblem) => {
    for (const [key, value] of Object.entries(storage)) window.localStorage.setItem(key, value);
    const held = {};
    const settle = (cmd, answer) => {
      if (answer.error !== undefined) return Promise.reject(new Error(answer.error));
      const value = answer.value ?? null;
      const problem = answerProblem(value, contract.commands[cmd].result, contract.records);
      if (!problem) return Promise.resolve(value);
      window.__contractViolation(`${cmd}: ${problem}`);
      return Promise.reject(new Error(`no answer of the core: ${cmd}`));
    };
    const mock = {
      calls: [],
      opened: [],
      refuseOpen: false,
      release(cmd, answer) {
        held[cmd].shift()(answer);
      },
    };
    window.__mock = mock;
    window.__NURELO__ = { serviceSiteUrl: site };
    window.webkit = {
      messageHandlers: {
        tandrel: {
          postMessage({ cmd, args }) {
            mock.calls.push({ cmd, args });
            const command = contract.commands[cmd];
            const given = Object.keys(args ?? {});
            const problem = !command
              ? `${cmd} is no command of the core`
              : given.find((key) => !(key in command.args)) ??
                Object.keys(command.args).find((key) => !command.args[key].optional && !given.includes(key));
            if (problem) {
              window.__contractViolation(command ? `${cmd}: argument ${problem}` : problem);
              return Promise.reject(new Error(`refused: ${cmd}`));
            }
            const answer = scenario[cmd];
            if (!answer) return Promise.reject(new Error(`unexpected command ${cmd}`));
            if (answer.hold) return new Promise((done) => (held[cmd] ??= []).push(done)).then((given) => settle(cmd, given));
            return settle(cmd, answer);
          },
        },
        opener: {
          postMessage({ url }) {
            mock.opened.push(url);
            return mock.refuseOpen ? Promise.reject(new Error('refused')) : Promise.resolve(null);
          },
        },
      },
    };
  };
  const argument = JSON.stringify({ scenario, storage, site: SITE, contract });
  await context.addInitScript({ content: `(${init})(${argument}, ${answerProblem});` });
}
