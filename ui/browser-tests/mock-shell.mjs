// The shell as the page sees it, for the browser tests: the relay origin, the
// command bridge and the opener, with answers from a scenario.
// A scenario maps a command to { value }, { error } (the core's message, sent
// as WebKit does: a rejected Error) or { hold: true } (answered later through
// window.__mock.release(cmd, answer)).

export const SITE = 'https://nurelo.example';

export async function installMockShell(context, scenario, storage) {
  await context.addInitScript(
    ({ scenario, storage, site }) => {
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
    { scenario, storage, site: SITE },
  );
}
