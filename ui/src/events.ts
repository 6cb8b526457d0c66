// What the core tells the page unasked. The shell hands each event to the
// page's receiver as (name, the data's JSON text); the receiver passes it on
// to the page's listeners of that name only when it is one of the core's
// events and its data has the shape the core's table gives it. Anything
// else is dropped: a page that ignores an odd event keeps what it shows.
import {
  eventReceiver,
  eventShapes,
  recordShapes,
  type EventData,
  type EventName,
  type Shape,
} from './commands';

/** No event of the table comes near this; a longer text is not read. */
const MAX_TEXT = 1 << 16;
/** Deeper than any of the table's shapes goes. */
const MAX_DEPTH = 8;

type Listener<K extends EventName> = (data: EventData<K>) => void;

const listeners = new Map<EventName, Set<(data: unknown) => void>>();

const isEvent = (name: unknown): name is EventName =>
  typeof name === 'string' && Object.prototype.hasOwnProperty.call(eventShapes, name);

/** Whether VALUE has SHAPE; anything the table does not name fails. */
export function conforms(value: unknown, shape: Shape, depth = 0): boolean {
  if (depth > MAX_DEPTH) return false;
  if (typeof shape === 'string') {
    switch (shape) {
      case 'string':
        return typeof value === 'string';
      case 'boolean':
        return typeof value === 'boolean';
      case 'integer':
        return Number.isInteger(value);
      case 'figure':
        return value === null || (typeof value === 'number' && Number.isFinite(value));
      case 'null':
        return value === null;
    }
    return false;
  }
  if ('nullable' in shape) return value === null || conforms(value, shape.nullable, depth + 1);
  if ('list' in shape) return Array.isArray(value) && value.every((item) => conforms(item, shape.list, depth + 1));
  const members = Object.prototype.hasOwnProperty.call(recordShapes, shape.record)
    ? recordShapes[shape.record]
    : undefined;
  if (!members || typeof value !== 'object' || value === null || Array.isArray(value)) return false;
  const record = value as Record<string, unknown>;
  return Object.entries(members).every(
    ([member, memberShape]) =>
      Object.prototype.hasOwnProperty.call(record, member) && conforms(record[member], memberShape, depth + 1),
  );
}

/** One event as the shell delivers it: to every listener of its name, or to none when it is not one of the core's. */
export function deliverEvent(name: unknown, text: unknown): void {
  if (!isEvent(name) || typeof text !== 'string' || text.length > MAX_TEXT) return;
  let data: unknown;
  try {
    data = JSON.parse(text);
  } catch {
    return;
  }
  if (!conforms(data, eventShapes[name])) return;
  for (const listener of [...(listeners.get(name) ?? [])]) {
    try {
      listener(data);
    } catch {
      // One listener's fault stays its own: the others still hear of it.
    }
  }
}

/** Listens for the event NAME until the returned function is called. */
export function onEvent<K extends EventName>(name: K, listener: Listener<K>): () => void {
  const wrapped = (data: unknown) => listener(data as EventData<K>);
  let named = listeners.get(name);
  if (!named) listeners.set(name, (named = new Set()));
  named.add(wrapped);
  return () => {
    named.delete(wrapped);
  };
}

/** Puts the receiver where the shell calls it; once is enough. */
export function installEventReceiver(): void {
  const target = window as unknown as Record<string, unknown>;
  if (target[eventReceiver] === deliverEvent) return;
  Object.defineProperty(window, eventReceiver, { value: deliverEvent, configurable: false, writable: false });
}
