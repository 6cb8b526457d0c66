// The shell as the page sees it, for the browser tests: the relay origin, the
// command bridge and the opener, with answers from a scenario.
// A scenario maps a command to { value }, { error } (the core's message, sent
// as WebKit does: a rejected Error) or { hold: true } (answered later through
// window.__mock.release(cmd, answer)).

import { readFileSync } from 'node:fs';

export const SITE = 'https://nurelo.example';

// The core's command table (made from it, as ui/src/commands.ts is): a call
// it would refuse, or a scenario answering a command it does not have, fails.
const contract = JSON.parse(readFileSync(new URL('../src/command-contract.json', import.meta.url), 'utf8'));
export const violations = [];

export async function installMockShell(context, scenario, storage) {
  for (const cmd of Object.keys(scenario)) {
    if (!(cmd in contract)) throw new Error(`the scenario answers ${cmd}, which is no command of the core`);
  }
  await context.exposeFunction('__contractViolation', (problem) => violations.push(problem));
  await context.addInitScript(
    ({ scenario, storage, site, contract }) => {
      for (const [key, value] of Object.entries(storage)) window.localStorage.setItem(key, value);
      const held = {};
      const settle = (answer) =>
        answer.error !== undefined ? Promise.reject(new Error(answer.error)) : Promise.resolve(answer.value ?? null);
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
              const command = contract[cmd];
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
              if (answer.hold) return new Promise((done) => (held[cmd] ??= []).push(done)).then(settle);
              return settle(answer);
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
    },
    { scenario, storage, site: SITE, contract },
  );
}
