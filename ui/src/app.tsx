import { useRef } from 'preact/hooks';
import { serviceSiteUrl } from './bridge';
import { useCoreEvents } from './live';
import { useClientConfig, useGroupList, useKeyList, useStartup } from './loads';
import { operationsFor, type Operations } from './operations';
import { useStore } from './store';
import { ConnectedView } from './views/Connected';
import { RestoringView, SignInView } from './views/SignIn';

// The one view of the page: header, one content view, message line. Everything
// it draws is a function of the UI state; the core is reached only through the
// commands of bridge.ts.
export function App() {
  const [state, store] = useStore();
  const operations = useRef<Operations | null>(null);
  operations.current ??= operationsFor(store);
  const act = operations.current;

  useStartup(store);
  useCoreEvents(store);
  useGroupList(store, state);
  useKeyList(store, state);
  useClientConfig(store, state);

  const message = state.errorMessage || state.statusMessage || serviceSiteUrl();
  return (
    <div class="shell">
      <header class="app-header">
        <div class="brand">
          <img class="brand-mark" src="/logo.jpg" alt="" />
          <span>Nurelo</span>
        </div>
        {state.account && (
          <button type="button" class="quiet-button sign-out" aria-label="退出登录" onClick={act.signOut}>
            退出
          </button>
        )}
      </header>
      <main class="view">
        {state.restoring ? (
          <RestoringView />
        ) : state.account ? (
          <ConnectedView state={state} act={act} account={state.account} />
        ) : (
          <SignInView state={state} act={act} />
        )}
      </main>
      <p class={state.errorMessage ? 'message error' : 'message'} aria-live="polite">
        {message}
      </p>
    </div>
  );
}
