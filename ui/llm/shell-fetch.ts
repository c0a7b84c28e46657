// The one fetch function of every outbound web request. With the program's back end behind the page
// it is the shell's HTTP client (requests leave from the native side, with the program's proxy);
// a page without a back end uses its own fetch.
import { createAbortError, isResourceIdInvalid } from '../lib/shell-resource-error';
import { pageState } from '../lib/scope';
import { hasShellBackend } from './shell-env';

export type FetchFn = (input: RequestInfo | URL, init?: RequestInit) => Promise<Response>;

/** The page's chosen fetch, made on first use, and how the shell's client is loaded (a test's page
 * may load its own). */
export const httpFetchChoice = pageState('http fetch', () => ({
  shared: null as Promise<FetchFn> | null,
  load: async (): Promise<FetchFn> => (await import('../platform/http')).httpFetch as FetchFn,
}));

function globalFetch(): FetchFn {
  return globalThis.fetch.bind(globalThis) as FetchFn;
}

async function choose(): Promise<FetchFn> {
  if (typeof window === 'undefined' || !hasShellBackend()) return globalFetch();
  let client: FetchFn;
  try {
    client = await httpFetchChoice().load();
  } catch {
    return globalFetch();
  }
  return async (input, init) => {
    try {
      return await client(input, init);
    } catch (err) {
      // A request whose resource the shell already released was cancelled: it is a stop.
      if (isResourceIdInvalid(err)) throw createAbortError();
      throw err;
    }
  };
}

export function getHttpFetch(): Promise<FetchFn> {
  const choice = httpFetchChoice();
  if (!choice.shared) choice.shared = choose();
  return choice.shared;
}

export function isFetchNetworkError(error: unknown): boolean {
  if (!(error instanceof Error) && !(typeof DOMException !== 'undefined' && error instanceof DOMException)) return false;
  const e = error as Error;
  if (e.name === 'AbortError') return false;
  if (e.name === 'TypeError') return true;
  const msg = typeof e.message === 'string' ? e.message : '';
  if (msg === 'Load failed' || msg === 'Failed to fetch') return true;
  const lower = msg.toLowerCase();
  return (
    lower.includes('error sending request for url') ||
    lower.includes('error decoding response body') ||
    msg.includes('network error')
  );
}
