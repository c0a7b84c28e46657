// A test's outbound fetch: the chosen function is forgotten, and with a loader the shell's client
// is that loader's from now on this page.
import { httpFetchChoice, type FetchFn } from '../shell-fetch';

export function resetHttpFetch(loader?: () => Promise<FetchFn>): void {
  const choice = httpFetchChoice();
  choice.shared = null;
  if (loader) choice.load = loader;
}
