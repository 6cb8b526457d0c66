// The core's commands as its command table declares them. Made from the
// table by `make page-types`; a test of the core fails when they differ.
import { commands, records } from './command-contract.json';

export interface Account {
  email: string;
  balance: number;
}

export interface AvailableGroup {
  id: number;
  name: string;
  platform: string;
}

export interface AvailableKey {
  id: number;
  name: string;
  preview: string;
}

export interface ClientConfig {
  relay: boolean;
  preview: string | null;
  model: string | null;
}

export interface ClientKey {
  platform: string;
  key: ListedKey | null;
  usable: boolean;
}

export interface ConfigureClaudeResult {
  balance: number;
  key_created: boolean;
  key: AvailableKey;
}

export interface ConnectionCheck {
  outcome: string;
  status: number | null;
  latency_ms: number | null;
  model: string | null;
  model_served: boolean | null;
  served_models: string[];
  proxy: string | null;
}

export interface EnableResult {
  balance: number;
  key_created: boolean;
  key: AvailableKey;
  launch_error: string | null;
  desktop_client: boolean;
}

export interface ListedKey {
  id: number;
  name: string;
  preview: string;
  quota: number;
  quota_used: number;
  expires_at: string | null;
}

export interface ResetLoginResult {
  launch_error: string | null;
  desktop_client: boolean;
}

export interface RestoreClaudeResult {
  outcome: string;
}

export interface SavedCredentials {
  email: string;
  password: string;
}

export interface Commands {
  login: { args: { email: string; password: string; rememberCredentials: boolean }; result: Account };
  restore_session: { args: Record<string, never>; result: Account | null };
  logout: { args: Record<string, never>; result: null };
  get_saved_credentials: { args: Record<string, never>; result: SavedCredentials | null };
  forget_saved_credentials: { args: Record<string, never>; result: null };
  list_available_groups: { args: Record<string, never>; result: AvailableGroup[] };
  list_group_keys: { args: { groupId: number }; result: ListedKey[] };
  enable_codex: { args: { groupId: number; keyId?: number | null; model: string }; result: EnableResult };
  configure_claude: { args: { groupId: number; keyId?: number | null; model: string }; result: ConfigureClaudeResult };
  reset_chatgpt_login: { args: Record<string, never>; result: ResetLoginResult };
  get_client_config: { args: { platform: string }; result: ClientConfig };
  restore_claude: { args: Record<string, never>; result: RestoreClaudeResult };
  check_connection: { args: { platform: string; keyId?: number | null; model?: string | null }; result: ConnectionCheck };
}

export type CommandName = keyof Commands;
export type CommandArgs<K extends CommandName> = Commands[K]['args'];
export type CommandResult<K extends CommandName> = Commands[K]['result'];

/** One command at run time: for the page tests' mocks of the core. */
export interface CommandSpec {
  synchronous: boolean;
  args: Record<string, { type: string; optional: boolean }>;
  result: Shape;
}

export const commandContract = commands as Record<CommandName, CommandSpec>;

/** Every record a result or an event names: what the mocks check an answer by. */
export const contractRecords = records as Record<string, Record<string, Shape>>;

/** What the core tells the page unasked: each event's data. */
export interface Events {
  account: Account;
  client_key: ClientKey;
  session_ended: null;
  shell_error: string;
}

export type EventName = keyof Events;
export type EventData<K extends EventName> = Events[K];

/**
 * A value's shape, for the page's check of what an event brings and the
 * mocks' check of an answer: "figure" is a number, or null where JSON
 * cannot carry it.
 */
export type Shape =
  | 'string'
  | 'boolean'
  | 'integer'
  | 'figure'
  | 'null'
  | { nullable: Shape }
  | { list: Shape }
  | { record: string };

export const eventShapes: Record<EventName, Shape> = {
  "account": {
    "record": "Account"
  },
  "client_key": {
    "record": "ClientKey"
  },
  "session_ended": "null",
  "shell_error": "string"
};

export const recordShapes: Record<string, Record<string, Shape>> = {
  "Account": {
    "email": "string",
    "balance": "figure"
  },
  "ClientKey": {
    "platform": "string",
    "key": {
      "nullable": {
        "record": "ListedKey"
      }
    },
    "usable": "boolean"
  },
  "ListedKey": {
    "id": "integer",
    "name": "string",
    "preview": "string",
    "quota": "figure",
    "quota_used": "figure",
    "expires_at": {
      "nullable": "string"
    }
  }
};

/** The page's function that the shell hands each event to: (name, the data's JSON text). */
export const eventReceiver = "__nureloEvent";
