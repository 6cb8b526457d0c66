// The page's only ways out: the commands of the core (commands.ts), the
// shell's URL-opening facility, and the relay origin that the shell hands over.
import type { CommandArgs, CommandName, CommandResult } from './commands';

interface Handler {
  postMessage(message: unknown): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: Record<string, Handler | undefined> };
    __NURELO__?: { serviceSiteUrl?: string };
  }
}

/** The relay service's website root, set by the shell before the page runs. */
export function serviceSiteUrl(): string {
  const url = window.__NURELO__?.serviceSiteUrl;
  return typeof url === 'string' ? url : '';
}

const NO_BRIDGE = '无法连接到应用核心。';

/** A rejection as the text the core wrote: an Error's message, anything else as a string. */
function rejectionText(reason: unknown): string {
  if (reason instanceof Error) return reason.message;
  if (typeof reason === 'object' && reason !== null && typeof (reason as { message?: unknown }).message === 'string') {
    return (reason as { message: string }).message;
  }
  return String(reason);
}

function post(handler: string, message: unknown): Promise<unknown> {
  const target = window.webkit?.messageHandlers?.[handler];
  if (!target) return Promise.reject(NO_BRIDGE);
  try {
    return Promise.resolve(target.postMessage(message)).catch((reason: unknown) => Promise.reject(rejectionText(reason)));
  } catch (reason) {
    return Promise.reject(rejectionText(reason));
  }
}

/** A command's arguments, left out where it takes none. */
type ArgsParameter<K extends CommandName> =
  CommandArgs<K> extends Record<string, never> ? [args?: CommandArgs<K>] : [args: CommandArgs<K>];

/**
 * Runs one command of the core. Resolves with its JSON value (null for null);
 * rejects with the core's message as a plain string. Commands without
 * arguments send an empty object.
 */
export function invokeCommand<K extends CommandName>(cmd: K, ...[args]: ArgsParameter<K>): Promise<CommandResult<K>> {
  return post('tandrel', { cmd, args: args ?? {} }).then(
    (value) => (value === undefined ? null : value) as CommandResult<K>,
  );
}

/** Asks the shell to open an address in the default browser; rejects when refused or failed. */
export function openExternal(url: string): Promise<void> {
  return post('opener', { url }).then(() => undefined);
}
