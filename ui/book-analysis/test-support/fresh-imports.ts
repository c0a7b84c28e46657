// A test's fresh start of the reference-book imports: fresh scopes, and the queue of the page
// before disposed, so nothing of the last case still writes into this one.
import { freshScopes } from '../../project/test-support/fresh-scopes';
import { novelImportsSettled } from '../novel-import-store';

export async function freshNovelImports(): Promise<void> {
  freshScopes();
  await novelImportsSettled();
}
