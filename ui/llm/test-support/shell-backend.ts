// A test decides whether its page has the program's back end behind it; null lets the bridge decide.
import { shellBackendAnswer } from '../shell-env';

export function setShellBackend(value: boolean | null): void {
  shellBackendAnswer().value = value;
}
