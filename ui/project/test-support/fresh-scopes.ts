// A test's fresh lifetimes: the open novel's scope and the page's end, so every slot and clean-up a
// module keeps is made again for the case that follows.
import { pageScope } from '../../lib/scope';
import { disposeProjectScope } from '../project-scope';

export function freshScopes(): void {
  disposeProjectScope();
  pageScope.renew();
}
