// The names of Cursor models as the proxy lists them (composer-2.5-fast, gpt-5-high[fast=true], …)
// and the ACP model ids with speed and effort options that the agent itself takes. The speed ending
// is "-fast" or "_fast" here and in the agent launcher alike (one rule, CURSOR_SPEED_ENDING).

/** A speed ending at the end of a name, either spelling. Shared with the agent launcher. */
export const CURSOR_SPEED_ENDING = /[-_]fast$/i;
const EFFORT_ENDING = /[-_](extra-high|xhigh|minimal|medium|high|none|low|max)$/i;
const THINKING_ENDING = /[-_]thinking$/i;
const CURSOR_PREFIX = /^cursor-/i;

const ACP_ALIASES: Record<string, string> = { auto: 'default', 'composer-2': 'composer-2.5' };

export interface ParsedAcpModelId {
  name: string;
  effort?: string;
  reasoning?: string;
  fast?: boolean;
  thinking?: boolean;
}

export interface AcpCatalogModel {
  name: string;
  modelId: string;
}

/** The text before the bracket part (everything from the first "["). */
function beforeBracket(name: string): string {
  const i = name.indexOf('[');
  return i < 0 ? name : name.slice(0, i);
}

/** A parameter `key=value` at the start or after "[" or ","; the value runs to "," or "]". */
function parameter(name: string, keys: string): string | undefined {
  const m = new RegExp(`(?:^|[\\[,])\\s*(?:${keys})\\s*=\\s*([^,\\]]*)`, 'i').exec(name);
  if (!m) return undefined;
  const v = m[1].trim();
  return v ? v : undefined;
}

export function toCursorCliModel(name: string | undefined | null): string {
  const t = (name ?? '').trim();
  return t === '' || t === 'auto' || t === 'default' ? 'default' : t;
}

export function toAcpModelName(name: string | undefined | null): string {
  const t = (name ?? '').trim();
  if (t === '') return '';
  if (t === 'default') return 'default';
  let base = beforeBracket(t).trim().replace(CURSOR_PREFIX, '');
  base = base.replace(CURSOR_SPEED_ENDING, '');
  base = base.replace(EFFORT_ENDING, '');
  base = base.replace(THINKING_ENDING, '');
  return ACP_ALIASES[base.toLowerCase()] ?? ACP_ALIASES[t.toLowerCase()] ?? base;
}

export function cursorSpeedTier(name: string | undefined | null): 'fast' | 'standard' {
  const t = (name ?? '').trim();
  if (t === '') return 'fast';
  const m = /(?:^|[[,])\s*fast\s*=\s*(true|false)\s*(?=,|\]|$)/i.exec(t);
  if (m) return m[1].toLowerCase() === 'true' ? 'fast' : 'standard';
  const base = beforeBracket(t);
  if (CURSOR_SPEED_ENDING.test(base)) return 'fast';
  if (CURSOR_PREFIX.test(base)) return 'standard';
  return 'fast';
}

export function normalizeCursorEffort(effort: string): string {
  const e = effort.trim().toLowerCase();
  return e === 'extra-high' || e === 'max' ? 'xhigh' : e;
}

export function cursorEffortOf(name: string | undefined | null): string | undefined {
  const t = (name ?? '').trim();
  if (t === '') return undefined;
  const p = parameter(t, 'reasoning_effort|effort|reasoning');
  if (p !== undefined) return normalizeCursorEffort(p);
  const m = EFFORT_ENDING.exec(beforeBracket(t).replace(CURSOR_SPEED_ENDING, ''));
  return m ? normalizeCursorEffort(m[1]) : undefined;
}

function flag(v: string): boolean | undefined {
  const l = v.toLowerCase();
  return l === 'true' ? true : l === 'false' ? false : undefined;
}

export function parseAcpModelId(id: string): ParsedAcpModelId {
  const i = id.indexOf('[');
  const head = i < 0 ? id : id.slice(0, i);
  const out: ParsedAcpModelId = { name: toAcpModelName(head) || head };
  if (i < 0) return out;
  let rest = id.slice(i + 1);
  if (rest.endsWith(']')) rest = rest.slice(0, -1);
  for (const item of rest.split(',')) {
    const eq = item.indexOf('=');
    if (eq < 0) continue;
    const key = item.slice(0, eq).trim().toLowerCase();
    const value = item.slice(eq + 1).trim();
    if (key === 'effort' || key === 'reasoning_effort') out.effort = normalizeCursorEffort(value);
    else if (key === 'reasoning') out.reasoning = normalizeCursorEffort(value);
    else if (key === 'fast') {
      const f = flag(value);
      if (f !== undefined) out.fast = f;
    } else if (key === 'thinking') {
      const f = flag(value);
      if (f !== undefined) out.thinking = f;
    }
  }
  return out;
}

export function cursorModelMatchesAcp(cliName: string, parsed: ParsedAcpModelId): boolean {
  const acp = toAcpModelName(cliName);
  if (acp === '' || acp !== parsed.name) return false;
  const want = parsed.effort ?? parsed.reasoning;
  if (cursorEffortOf(cliName) !== want) return false;
  return CURSOR_SPEED_ENDING.test(beforeBracket(cliName.trim())) === (parsed.fast === true);
}

export function cursorModelMatchScore(cliName: string, parsed: ParsedAcpModelId): number {
  const base = beforeBracket(cliName.trim()).toLowerCase();
  let score = base.includes(parsed.name.toLowerCase()) ? 2 : 0;
  const bare = base.replace(CURSOR_SPEED_ENDING, '').replace(EFFORT_ENDING, '');
  if (THINKING_ENDING.test(bare) === (parsed.thinking === true)) score += 1;
  return score;
}

export const EMPTY_ACP_CATALOG = 'ACP catalog 为空，无法过滤 Cursor CLI 模型。';

/** The proxy's names the agent can run, one per catalogue entry, in catalogue order. */
export function filterCursorCliModelsByAcpCatalog(cliModels: string[], catalog: AcpCatalogModel[]): string[] {
  if (!catalog.length) throw new Error(EMPTY_ACP_CATALOG);
  const candidates = cliModels.map((m) => m.trim()).filter(Boolean);
  const out: string[] = [];
  for (const entry of catalog) {
    const id = (entry.modelId ?? '').trim();
    if (!id) continue;
    const parsed = parseAcpModelId(id);
    if (!parsed.name) continue;
    const matches = candidates.filter((c) => cursorModelMatchesAcp(c, parsed));
    if (!matches.length) continue;
    let best = matches[0];
    let bestScore = cursorModelMatchScore(best, parsed);
    for (const c of matches.slice(1)) {
      const s = cursorModelMatchScore(c, parsed);
      if (s > bestScore || (s === bestScore && c.localeCompare(best) < 0)) {
        best = c;
        bestScore = s;
      }
    }
    if (!out.includes(best)) out.push(best);
  }
  return out;
}
