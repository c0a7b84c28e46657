// The story framework file (".kavi/simulations/frameworks/{id}.md"): front matter, a "## 前提"
// section and a "## 故事节点" section with one "### 节点" heading and five "- 键：值" lines per node.
//
// Premises and node fields are model output and the writer's own text, so a file written here
// says `fileFormat: 2` and is laid out so that every character reads back:
// - premise lines that begin with "#" or "\" get one "\" in front (no line of a premise can end
//   its section or start a node), and a premise that is literally "（无前提）" is written
//   "\（无前提）" so that the placeholder of an empty premise stays the only unescaped one;
// - every line of a node title or field after the first is written under it indented by two
//   spaces (continuation lines never begin "## ", "### " or "- ");
// - a character name that is empty, holds "，", "、", ",", a double quote or a line break, or
//   begins or ends with white space is written as a JSON string, e.g. 林砚、"周，小二"、阿九.
// A reader that knows none of this still finds every section and node (it sees the escapes and
// the first line of a field). A file without `fileFormat` was written before and is read exactly
// as it always was: premise trimmed, fields trimmed to their first line, names split at separators.
import { parseFrontmatter } from '../lib/frontmatter';
import { yamlString } from '../lib/yaml-string';

export type SimulationMode = 'event-driven' | 'free-emergence' | 'decision-tree' | 'hybrid';
export const SIMULATION_MODES: readonly SimulationMode[] = ['event-driven', 'free-emergence', 'decision-tree', 'hybrid'];
export type StoryPhase = '起' | '承' | '转' | '合';
export const PHASES: readonly string[] = ['起', '承', '转', '合'];

export interface StoryNode {
  index: number;
  phase: string;
  title: string;
  coreConflict: string;
  involvedCharacters: string[];
  goal: string;
  causeFromPrev: string;
  expectedOutcome: string;
}

export interface StoryFramework {
  id: string;
  title: string;
  shortTitle?: string;
  createdAt: string;
  sourceChapters: number;
  targetWords: number;
  simulationMode: SimulationMode;
  userIdea?: string;
  premise: string;
  nodes: StoryNode[];
}

/**
 * Framework ids come from editable front matter and become folder and file names (and the results
 * folder is deleted by id), so only plain names are accepted.
 */
export function isSafeFrameworkId(id: unknown): id is string {
  return typeof id === 'string' && /^[A-Za-z0-9_-]+$/.test(id);
}

/** The layout this module writes; files without the key predate it. */
export const FRAMEWORK_FILE_FORMAT = 2;

const NO_PREMISE = '（无前提）';
const NAME_SEPARATOR = /[,，、]/;
const TEXT_FIELDS = [
  ['核心冲突', 'coreConflict'],
  ['目标', 'goal'],
  ['承接前因', 'causeFromPrev'],
  ['预期结果', 'expectedOutcome'],
] as const;
type TextField = (typeof TEXT_FIELDS)[number][1];
const FIELD_OF_KEY = new Map<string, TextField>(TEXT_FIELDS.map(([key, field]) => [key, field]));

const quote = (v: string) => yamlString(String(v ?? ''));

// --- writing -------------------------------------------------------------------------------------

function premiseLines(premise: string): string[] {
  if (premise === '') return [NO_PREMISE];
  if (premise === NO_PREMISE) return [`\\${NO_PREMISE}`];
  return premise.split('\n').map((line) => (line.startsWith('#') || line.startsWith('\\') ? `\\${line}` : line));
}

/** The first line after `head`, every further line indented under it. */
function withContinuation(head: string, text: string): string[] {
  const [first, ...rest] = text.split('\n');
  return [`${head}${first}`, ...rest.map((line) => `  ${line}`)];
}

function needsQuoting(name: string): boolean {
  return name === '' || /^\s|\s$|[,，、"\r\n]/.test(name);
}

function namesLine(names: readonly string[]): string {
  return names.map((name) => (needsQuoting(name) ? JSON.stringify(name) : name)).join('、');
}

export function serializeStoryFramework(f: StoryFramework): string {
  const lines = ['---', `id: ${quote(f.id)}`, `type: ${quote('story-framework')}`, `title: ${quote(f.title)}`];
  if (f.shortTitle) lines.push(`shortTitle: ${quote(f.shortTitle)}`);
  lines.push(
    `createdAt: ${quote(f.createdAt)}`,
    `sourceChapters: ${Math.trunc(Number(f.sourceChapters) || 0)}`,
    `targetWords: ${Math.trunc(Number(f.targetWords) || 0)}`,
    `simulationMode: ${quote(f.simulationMode)}`,
    `userIdea: ${quote(f.userIdea ?? '')}`,
    `fileFormat: ${FRAMEWORK_FILE_FORMAT}`,
    '---',
    '',
    '## 前提',
    '',
    ...premiseLines(String(f.premise ?? '')),
    '',
    '## 故事节点',
    '',
  );
  for (const n of [...f.nodes].sort((a, b) => a.index - b.index)) {
    // A phase outside the four reads back as the opening one anyway; writing it as such keeps a
    // stray "】" in it from moving where the title begins.
    const phase = PHASES.includes(n.phase) ? n.phase : '起';
    lines.push(
      ...withContinuation(`### 节点 ${n.index} 【${phase}】 `, String(n.title ?? '')),
      ...withContinuation('- 核心冲突：', String(n.coreConflict ?? '')),
      `- 涉及角色：${namesLine(n.involvedCharacters ?? [])}`,
      ...withContinuation('- 目标：', String(n.goal ?? '')),
      ...withContinuation('- 承接前因：', String(n.causeFromPrev ?? '')),
      ...withContinuation('- 预期结果：', String(n.expectedOutcome ?? '')),
      '',
    );
  }
  return lines.join('\n');
}

// --- reading -------------------------------------------------------------------------------------

/** The lines under the first "## " heading that begins with `title`, up to the next "## " heading. */
function sectionLines(body: string, title: string): string[] {
  const lines = body.split(/\r?\n/);
  const start = lines.findIndex((l) => l.startsWith('## ') && l.slice(3).trim().startsWith(title));
  if (start < 0) return [];
  const end = lines.findIndex((l, i) => i > start && l.startsWith('## '));
  return lines.slice(start + 1, end < 0 ? undefined : end);
}

function readKeptPremise(body: string): string {
  const lines = sectionLines(body, '前提');
  // The writer puts one empty line on each side of the premise; only those are layout.
  if (lines[0] === '') lines.shift();
  if (lines.length > 0 && lines[lines.length - 1] === '') lines.pop();
  if (lines.length === 1 && lines[0] === NO_PREMISE) return '';
  return lines.map((line) => (line.startsWith('\\') ? line.slice(1) : line)).join('\n');
}

/** A JSON-quoted name at the start of `text` followed by a separator or the end, else null. */
function quotedName(text: string): { name: string; length: number } | null {
  const m = /^\s*("(?:[^"\\]|\\.)*")\s*(?:[,，、]|$)/.exec(text);
  if (!m) return null;
  try {
    const name = JSON.parse(m[1]);
    return typeof name === 'string' ? { name, length: m[0].length } : null;
  } catch {
    // Not a valid JSON string (a hand-typed quote): the piece is read as plain text.
    return null;
  }
}

function readKeptNames(value: string): string[] {
  const names: string[] = [];
  let rest = value;
  while (rest.length > 0) {
    const quoted = quotedName(rest);
    if (quoted) {
      names.push(quoted.name);
      rest = rest.slice(quoted.length);
      continue;
    }
    const sep = NAME_SEPARATOR.exec(rest);
    const piece = (sep ? rest.slice(0, sep.index) : rest).trim();
    if (piece) names.push(piece);
    rest = sep ? rest.slice(sep.index + 1) : '';
  }
  return names;
}

function readOldNames(value: string): string[] {
  return value.split(NAME_SEPARATOR).map((s) => s.trim()).filter(Boolean);
}

/** Index, phase and title of a node heading by the older, forgiving rules. */
function readOldHeading(first: string, position: number): Pick<StoryNode, 'index' | 'phase' | 'title'> {
  const index = /^节点\s*(\d+)/.exec(first);
  const phase = /【([^】]*)】/.exec(first);
  const afterPhase = first.lastIndexOf('】') >= 0 ? first.slice(first.lastIndexOf('】') + 1).trim() : '';
  const withoutLabel = first.replace(/^节点\s*\d*\s*/, '').trim();
  return {
    index: index ? Number(index[1]) : position,
    // A phase outside the four reads as the opening one.
    phase: PHASES.includes(phase?.[1]?.trim() ?? '') ? phase![1].trim() : '起',
    title: afterPhase || withoutLabel || '未命名节点',
  };
}

function emptyNode(heading: Pick<StoryNode, 'index' | 'phase' | 'title'>): StoryNode {
  return { ...heading, coreConflict: '', involvedCharacters: [], goal: '', causeFromPrev: '', expectedOutcome: '' };
}

function parseOldNode(lines: string[], position: number): StoryNode {
  const node = emptyNode(readOldHeading(lines[0].trim(), position));
  for (const line of lines.slice(1)) {
    const m = /^-\s*([^：:]+)[：:](.*)$/.exec(line.trim());
    if (!m) continue;
    const key = m[1].trim();
    if (key === '涉及角色') node.involvedCharacters = readOldNames(m[2].trim());
    const field = FIELD_OF_KEY.get(key);
    if (field) node[field] = m[2].trim();
  }
  return node;
}

function parseKeptNode(lines: string[], position: number): StoryNode {
  // "s": a title or value may hold U+2028 or U+2029, which "." alone would not cross.
  const exact = /^节点 (\d+) 【([^】]*)】 (.*)$/s.exec(lines[0]);
  const titleLines = exact ? [exact[3]] : null;
  const node = emptyNode(
    exact ? { index: Number(exact[1]), phase: PHASES.includes(exact[2]) ? exact[2] : '起', title: '' } : readOldHeading(lines[0].trim(), position),
  );
  const values = new Map<string, string[]>();
  // Indented lines continue the title or field above them; lines under anything else are dropped.
  let current: string[] = titleLines ?? [];
  // Empty lines count only once more of the same value follows (an editor may have cut "  " to "").
  let blanks = 0;
  for (const line of lines.slice(1)) {
    if (line.startsWith('  ')) {
      for (; blanks > 0; blanks -= 1) current.push('');
      current.push(line.slice(2));
      continue;
    }
    if (line.trim() === '') {
      blanks += 1;
      continue;
    }
    blanks = 0;
    current = [];
    const m = /^-\s*([^：:]+)[：:](.*)$/s.exec(line.trimStart());
    if (m) values.set(m[1].trim(), (current = [m[2]]));
  }
  if (titleLines) node.title = titleLines.join('\n');
  const names = values.get('涉及角色');
  if (names) node.involvedCharacters = readKeptNames(names.join('\n'));
  for (const [key, field] of TEXT_FIELDS) {
    const value = values.get(key);
    if (value) node[field] = value.join('\n');
  }
  return node;
}

/** Reads a framework file; an id that is not a plain name falls back to the file stem, else the file is skipped. */
export function parseStoryFramework(text: string, fileStem?: string, now: () => number = Date.now): StoryFramework | null {
  try {
    const parsed = parseFrontmatter(text);
    const fm = parsed.frontmatter ?? {};
    const value = (key: string) => {
      const v = fm[key];
      return Array.isArray(v) ? v.join(', ') : (v ?? '');
    };
    const candidates = [value('id'), fileStem ?? ''].filter((c) => c !== '');
    let id = candidates.find(isSafeFrameworkId);
    if (!id) {
      if (candidates.length > 0) return null;
      id = `fw-${now()}`;
    }
    const body = parsed.rawBlock ? parsed.body : text;
    const kept = Number(value('fileFormat')) >= FRAMEWORK_FILE_FORMAT;
    const mode = value('simulationMode') as SimulationMode;
    const intOf = (key: string) => {
      const n = parseInt(value(key), 10);
      return Number.isFinite(n) ? n : 0;
    };
    const nodes: StoryNode[] = [];
    const pieces = sectionLines(body, '故事节点').join('\n').split(/^### /m).slice(1);
    for (const piece of pieces) {
      const lines = piece.split(/\r?\n/);
      if (!lines[0].trim().startsWith('节点')) continue;
      nodes.push(kept ? parseKeptNode(lines, nodes.length + 1) : parseOldNode(lines, nodes.length + 1));
    }
    return {
      id,
      title: value('title') || '未命名框架',
      ...(value('shortTitle') ? { shortTitle: value('shortTitle') } : {}),
      createdAt: value('createdAt') || new Date(now()).toISOString(),
      sourceChapters: intOf('sourceChapters'),
      targetWords: intOf('targetWords'),
      simulationMode: SIMULATION_MODES.includes(mode) ? mode : 'hybrid',
      ...(value('userIdea') ? { userIdea: value('userIdea') } : {}),
      premise: kept ? readKeptPremise(body) : sectionLines(body, '前提').join('\n').trim(),
      nodes,
    };
  } catch {
    return null;
  }
}
