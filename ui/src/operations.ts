import { clientActions } from './client-actions';
import { panelOperations } from './panel';
import { sessionOperations } from './session';
import type { Store } from './store';

/** Everything a view can ask for. */
export type Operations = ReturnType<typeof sessionOperations> &
  ReturnType<typeof panelOperations> &
  ReturnType<typeof clientActions>;

export const operationsFor = (store: Store): Operations => ({
  ...sessionOperations(store),
  ...panelOperations(store),
  ...clientActions(store),
});
