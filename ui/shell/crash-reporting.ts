// Crash reporting. Nothing is sent unless a reporting address is configured; then reports go out
// scrubbed: no user data, no request bodies, breadcrumbs cut short, anything that looks like a key
// replaced, and stale-resource errors (expected after a cancel) dropped.
import * as Sentry from '@sentry/browser';
import { isIgnorableResourceEvent, isResourceIdInvalid } from '../lib/shell-resource-error';

export const CRASH_REPORT_RELEASE = 'kavi@4.0.4';
export const BREADCRUMB_MAX_CHARS = 200;
const EVENT_TEXT_MAX_CHARS = 500;

export interface CrashReportingConfig {
  /** The reporting address with its client key; a setting. Empty or absent keeps reporting off. */
  dsn?: string | null;
}

let started = false;
let rejectionFilterInstalled = false;

const SECRET_PATTERNS: RegExp[] = [
  /\b(?:sk|pk|rk)-[A-Za-z0-9_-]{8,}/g,
  /\bBearer\s+[A-Za-z0-9._~+/=-]{8,}/gi,
  /\b(api[_-]?key|key|token|secret|password|authorization)(["']?\s*[:=]\s*["']?)[^\s"'&,;]{4,}/gi,
  /\b[A-Za-z0-9_-]{32,}\b/g,
];

/** Replaces anything that looks like a key or a token. */
export function scrubSecrets(text: string): string {
  let out = text;
  for (const pattern of SECRET_PATTERNS) {
    out = out.replace(pattern, (_match, name?: string, sep?: string) =>
      typeof name === 'string' && typeof sep === 'string' ? `${name}${sep}[已隐藏]` : '[已隐藏]',
    );
  }
  return out;
}

export function cutText(text: string, max: number): string {
  return text.length > max ? `${text.slice(0, max)}…` : text;
}

function stripQuery(url: unknown): unknown {
  if (typeof url !== 'string') return url;
  const cut = url.search(/[?#]/);
  return cut >= 0 ? url.slice(0, cut) : url;
}

export function scrubBreadcrumb(crumb: Sentry.Breadcrumb): Sentry.Breadcrumb | null {
  const next: Sentry.Breadcrumb = { ...crumb };
  if (typeof next.message === 'string') next.message = cutText(scrubSecrets(next.message), BREADCRUMB_MAX_CHARS);
  if (next.data) {
    const data: Record<string, unknown> = { ...next.data };
    // Console arguments can hold prompts and page text; the cut message is enough.
    delete data.arguments;
    if ('url' in data) data.url = stripQuery(data.url);
    if ('from' in data) data.from = stripQuery(data.from);
    if ('to' in data) data.to = stripQuery(data.to);
    next.data = data;
  }
  return next;
}

export function scrubEvent<E extends Sentry.ErrorEvent>(event: E): E {
  if (typeof event.message === 'string') event.message = cutText(scrubSecrets(event.message), EVENT_TEXT_MAX_CHARS);
  for (const value of event.exception?.values ?? []) {
    if (typeof value.value === 'string') value.value = cutText(scrubSecrets(value.value), EVENT_TEXT_MAX_CHARS);
  }
  if (event.request) {
    delete event.request.data;
    delete event.request.cookies;
    delete event.request.headers;
    if (event.request.url) event.request.url = stripQuery(event.request.url) as string;
    delete event.request.query_string;
  }
  delete event.user;
  event.breadcrumbs = event.breadcrumbs?.map((b) => scrubBreadcrumb(b)).filter((b): b is Sentry.Breadcrumb => b !== null);
  return event;
}

/** Stops a stale-resource rejection from being reported or printed as unhandled. */
export function installStaleResourceRejectionFilter(win: Window = window): void {
  if (rejectionFilterInstalled) return;
  rejectionFilterInstalled = true;
  win.addEventListener('unhandledrejection', (e) => {
    if (isResourceIdInvalid((e as PromiseRejectionEvent).reason)) e.preventDefault();
  });
}

export function initCrashReporting(config: CrashReportingConfig = {}): boolean {
  installStaleResourceRejectionFilter();
  const dsn = config.dsn?.trim();
  if (started || !dsn) return started;
  Sentry.init({
    dsn,
    environment: 'production',
    release: CRASH_REPORT_RELEASE,
    dataCollection: { userInfo: false, cookies: false, httpHeaders: false, httpBodies: [], urlQueryParams: false },
    tracesSampleRate: 0.2,
    tracePropagationTargets: [],
    ignoreErrors: [/The resource id \d+ is invalid/i],
    integrations: [
      Sentry.browserTracingIntegration(),
      Sentry.feedbackIntegration({
        autoInject: false,
        enableScreenshot: false,
        showBranding: false,
        colorScheme: 'system',
        tags: { source: 'settings' },
      }),
    ],
    beforeBreadcrumb: (crumb) => scrubBreadcrumb(crumb),
    beforeSend: (event, hint) => (isIgnorableResourceEvent(event, hint?.originalException) ? null : scrubEvent(event)),
  });
  started = true;
  return true;
}

export function isCrashReportingStarted(): boolean {
  return started;
}

export function reportException(error: unknown, unhandled = false): void {
  if (!started || isResourceIdInvalid(error)) return;
  try {
    Sentry.captureException(error, unhandled ? { mechanism: { handled: false } } : undefined);
  } catch {
    // Reporting must never disturb the interface.
  }
}

/** The user-feedback form the settings view opens; nothing when reporting was not started. */
export function getFeedbackIntegration(): ReturnType<typeof Sentry.getFeedback> | undefined {
  return started ? Sentry.getFeedback() : undefined;
}
