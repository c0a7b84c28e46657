// A resource the shell has already released (a cancelled request, a closed stream) answers
// "The resource id N is invalid". Such errors are expected after a cancel and are never reported.
const RESOURCE_ID_INVALID = /The resource id \d+ is invalid/i;

function textOf(value: unknown): string | null {
  if (typeof value === 'string') return value;
  if (value instanceof Error) return value.message;
  if (value && typeof value === 'object') {
    const o = value as { message?: unknown; value?: unknown };
    if (typeof o.message === 'string') return o.message;
    if (typeof o.value === 'string') return o.value;
  }
  return null;
}

export function isResourceIdInvalid(value: unknown): boolean {
  const text = textOf(value);
  return text !== null && RESOURCE_ID_INVALID.test(text);
}

export function createAbortError(message = 'The operation was aborted.'): Error {
  if (typeof DOMException === 'function') return new DOMException(message, 'AbortError') as unknown as Error;
  const err = new Error(message);
  err.name = 'AbortError';
  return err;
}

interface ReportEvent {
  message?: string;
  exception?: { values?: Array<{ type?: string; value?: string }> };
}

export function isIgnorableResourceEvent(event: ReportEvent | null | undefined, thrown: unknown): boolean {
  if (isResourceIdInvalid(thrown)) return true;
  if (!event) return false;
  if (isResourceIdInvalid(event.message)) return true;
  return (event.exception?.values ?? []).some((v) => isResourceIdInvalid(v.value) || isResourceIdInvalid(v.type));
}
