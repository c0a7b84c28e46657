// Addresses that are settings of the build, as the updater's feed is: the crash-report address and
// the user manual's pages. The repository holds none; empty keeps reporting off and the section
// titles plain. They come from KAVI_CRASH_REPORT_DSN and KAVI_USER_MANUAL_LINKS (a JSON object of
// view key → address) in the environment of `npm run build`.
import type { HelpKey } from './help-links';

declare const __KAVI_CRASH_REPORT_DSN__: string;
declare const __KAVI_USER_MANUAL_LINKS__: string;

const HELP_KEYS: ReadonlySet<string> = new Set<HelpKey>([
  'bookAnalysis', 'outline', 'memory', 'soul', 'settings', 'review', 'graph', 'chapter', 'storySimulation',
]);

export function crashReportAddress(): string {
  return typeof __KAVI_CRASH_REPORT_DSN__ === 'string' ? __KAVI_CRASH_REPORT_DSN__.trim() : '';
}

/** The manual pages of a JSON object; only http(s) addresses of known keys count, anything else is none. */
export function parseManualLinks(text: string): Partial<Record<HelpKey, string>> {
  let parsed: unknown;
  try {
    parsed = text.trim() ? JSON.parse(text) : null;
  } catch {
    return {};
  }
  if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) return {};
  const out: Partial<Record<HelpKey, string>> = {};
  for (const [key, value] of Object.entries(parsed as Record<string, unknown>)) {
    if (HELP_KEYS.has(key) && typeof value === 'string' && /^https?:\/\/\S+$/i.test(value.trim())) out[key as HelpKey] = value.trim();
  }
  return out;
}

export function manualLinks(): Partial<Record<HelpKey, string>> {
  return parseManualLinks(typeof __KAVI_USER_MANUAL_LINKS__ === 'string' ? __KAVI_USER_MANUAL_LINKS__ : '');
}
