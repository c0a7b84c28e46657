// The project's library of plot frameworks (".kavi/plot-frameworks/library.json"): four-beat
// patterns — 开局钩子, 铺垫, 爽点, 结尾钩子 — that every work of the project may reuse. The story
// analysis adds one whenever a map yields all four beats, several analyses may publish at once, and
// the memory center reads the library, so every change reads, changes and writes the file under one
// lock and replaces it atomically. A library file that is there but does not parse is never saved
// over: losing one framework is better than losing them all.
//
// Also here: the Markdown parsers that read beats and connections out of framework text (the memory
// center uses them too) and the reader of the older dismantling library, which is only ever read.
import { withKeyLock } from '../../lib/key-lock';
import { joinPath, normalizeComparablePath } from '../../lib/path-utils';
import { createDirectory, fileExists, readFile, writeFileAtomic } from '../fs';

export interface FrameworkBeats {
  hook: string;
  buildup: string;
  payoff: string;
  endingHook: string;
}

export type FrameworkPacing = 'tight' | 'standard' | 'loose';

export interface FrameworkCharacter {
  name: string;
  role: string;
}

export interface FrameworkHistoryEntry {
  savedAt: number;
  title: string;
  beats: FrameworkBeats;
  directionHints: string;
  handcraftHints: string;
  reusableTemplate: string;
}

export interface PlotFramework {
  id: string;
  title: string;
  beats: FrameworkBeats;
  rangeChapterIds: string[];
  line: 'main' | 'sub';
  characters: FrameworkCharacter[];
  directionHints: string;
  handcraftHints: string;
  reusableTemplate: string;
  foreshadowing: string[];
  sourceDismantlingProjectId?: string;
  sourceDismantlingProjectTitle?: string;
  prevConnector?: string;
  nextConnector?: string;
  pacing?: FrameworkPacing;
  autoPacing: boolean;
  tags: string[];
  history: FrameworkHistoryEntry[];
  createdAt: number;
  updatedAt: number;
}

export interface PlotFrameworkLibrary {
  version: 1;
  frameworks: PlotFramework[];
}

export const INCOMPLETE_FRAMEWORK_MESSAGE = '剧情框架四段不完整，拒绝写入跨作品框架库（防半成品污染）';
export const FRAMEWORK_HISTORY_LIMIT = 20;

/** The file operations of the library; the project's file service unless a caller gives others. */
export interface PlotFrameworkIo {
  createDirectory: (path: string) => Promise<void>;
  fileExists: (path: string) => Promise<boolean>;
  readFile: (path: string) => Promise<string>;
  writeFileAtomic: (path: string, contents: string) => Promise<void>;
  now?: () => number;
}

const defaultIo: PlotFrameworkIo = { createDirectory, fileExists, readFile, writeFileAtomic };

export function plotFrameworkFolder(projectPath: string): string {
  return joinPath(normalizeComparablePath(projectPath), '.kavi', 'plot-frameworks');
}
export function plotFrameworkLibraryPath(projectPath: string): string {
  return joinPath(plotFrameworkFolder(projectPath), 'library.json');
}
export function dismantlingLibraryPath(projectPath: string): string {
  return joinPath(normalizeComparablePath(projectPath), '.kavi', 'dismantling', 'library.json');
}

const str = (v: unknown): string => (typeof v === 'string' ? v.trim() : '');
const num = (v: unknown, fallback: number): number => (typeof v === 'number' && Number.isFinite(v) ? v : fallback);
const isObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v);
const strings = (v: unknown): string[] => (Array.isArray(v) ? v.map(str).filter((s) => s.length > 0) : []);

function normalizeBeats(v: unknown): FrameworkBeats {
  const o = isObject(v) ? v : {};
  return { hook: str(o.hook), buildup: str(o.buildup), payoff: str(o.payoff), endingHook: str(o.endingHook) };
}

const beatsComplete = (b: FrameworkBeats) => !!(b.hook && b.buildup && b.payoff && b.endingHook);

function normalizeCharacters(v: unknown): FrameworkCharacter[] {
  if (!Array.isArray(v)) return [];
  const out: FrameworkCharacter[] = [];
  for (const item of v) {
    if (typeof item === 'string') {
      if (item.trim()) out.push({ name: item.trim(), role: '' });
    } else if (isObject(item) && str(item.name)) {
      out.push({ name: str(item.name), role: str(item.role) });
    }
  }
  return out;
}

function normalizeHistoryEntry(v: unknown, now: number): FrameworkHistoryEntry | null {
  if (!isObject(v)) return null;
  return {
    savedAt: num(v.savedAt, now),
    title: str(v.title),
    beats: normalizeBeats(v.beats),
    directionHints: str(v.directionHints),
    handcraftHints: str(v.handcraftHints),
    reusableTemplate: str(v.reusableTemplate),
  };
}

/** A framework as stored, or null when it lacks any of the four beats. */
export function normalizePlotFramework(v: unknown, now: number = Date.now()): PlotFramework | null {
  if (!isObject(v)) return null;
  const beats = normalizeBeats(v.beats);
  if (!beatsComplete(beats)) return null;
  const tags: string[] = [];
  for (const tag of strings(v.tags)) if (!tags.includes(tag)) tags.push(tag);
  const history = (Array.isArray(v.history) ? v.history : [])
    .map((h) => normalizeHistoryEntry(h, now))
    .filter((h): h is FrameworkHistoryEntry => h !== null)
    .slice(-FRAMEWORK_HISTORY_LIMIT);
  const framework: PlotFramework = {
    id: str(v.id) || `framework-${now}`,
    title: str(v.title) || '未命名剧情框架',
    beats,
    rangeChapterIds: strings(v.rangeChapterIds),
    line: v.line === 'sub' ? 'sub' : 'main',
    characters: normalizeCharacters(v.characters),
    directionHints: str(v.directionHints),
    handcraftHints: str(v.handcraftHints),
    reusableTemplate: str(v.reusableTemplate),
    foreshadowing: strings(v.foreshadowing),
    autoPacing: v.autoPacing !== false,
    tags,
    history,
    createdAt: num(v.createdAt, now),
    updatedAt: num(v.updatedAt, now),
  };
  for (const key of ['sourceDismantlingProjectId', 'sourceDismantlingProjectTitle', 'prevConnector', 'nextConnector'] as const) {
    const text = str(v[key]);
    if (text) framework[key] = text;
  }
  if (v.pacing === 'tight' || v.pacing === 'standard' || v.pacing === 'loose') framework.pacing = v.pacing;
  return framework;
}

/** Valid frameworks only, one per id (the one updated last; the first on a tie), oldest first. */
export function normalizePlotFrameworkLibrary(v: unknown, now: number = Date.now()): PlotFrameworkLibrary {
  const list = isObject(v) && Array.isArray(v.frameworks) ? v.frameworks : [];
  const byId = new Map<string, PlotFramework>();
  for (const raw of list) {
    const framework = normalizePlotFramework(raw, now);
    if (!framework) continue;
    const kept = byId.get(framework.id);
    if (!kept || framework.updatedAt > kept.updatedAt) byId.set(framework.id, framework);
  }
  const frameworks = [...byId.values()].sort((a, b) => a.createdAt - b.createdAt || (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
  return { version: 1, frameworks };
}

/** The pacing a framework's chapter count implies, unless the writer fixed one. */
export function applyAutomaticPacing(framework: PlotFramework, now: number): PlotFramework {
  if (framework.autoPacing === false && framework.pacing) return framework;
  const count = framework.rangeChapterIds.length;
  const pacing: FrameworkPacing = count <= 3 ? 'tight' : count <= 6 ? 'standard' : 'loose';
  return { ...framework, pacing, autoPacing: true, updatedAt: now };
}

export async function loadPlotFrameworkLibrary(projectPath: string, io: PlotFrameworkIo = defaultIo): Promise<PlotFrameworkLibrary> {
  const now = (io.now ?? Date.now)();
  try {
    const path = plotFrameworkLibraryPath(projectPath);
    if (!(await io.fileExists(path))) return { version: 1, frameworks: [] };
    return normalizePlotFrameworkLibrary(JSON.parse(await io.readFile(path)), now);
  } catch {
    return { version: 1, frameworks: [] };
  }
}

const contentChanged = (a: PlotFramework, b: PlotFramework) =>
  a.title !== b.title ||
  a.beats.hook !== b.beats.hook ||
  a.beats.buildup !== b.beats.buildup ||
  a.beats.payoff !== b.beats.payoff ||
  a.beats.endingHook !== b.beats.endingHook ||
  a.directionHints !== b.directionHints ||
  a.handcraftHints !== b.handcraftHints ||
  a.reusableTemplate !== b.reusableTemplate;

const snapshotOf = (f: PlotFramework): FrameworkHistoryEntry => ({
  savedAt: f.updatedAt,
  title: f.title,
  beats: { ...f.beats },
  directionHints: f.directionHints,
  handcraftHints: f.handcraftHints,
  reusableTemplate: f.reusableTemplate,
});

/** Reads the library for a change. Unlike the plain load, a file that exists but cannot be read or
 * parsed stops the change: saving over it would delete every framework it still holds. */
async function loadForChange(path: string, io: PlotFrameworkIo, now: number): Promise<PlotFrameworkLibrary> {
  if (!(await io.fileExists(path))) return { version: 1, frameworks: [] };
  let text: string;
  try {
    text = await io.readFile(path);
  } catch (err) {
    throw new Error(`剧情框架库读取失败，本次框架未写入：${err instanceof Error ? err.message : String(err)}`);
  }
  let data: unknown;
  try {
    data = JSON.parse(text);
  } catch {
    throw new Error(`剧情框架库文件已损坏（${path}），为免覆盖已有框架，本次框架未写入。`);
  }
  if (!isObject(data) || !Array.isArray(data.frameworks)) {
    throw new Error(`剧情框架库文件格式无法识别（${path}），为免覆盖已有框架，本次框架未写入。`);
  }
  return normalizePlotFrameworkLibrary(data, now);
}

export async function upsertPlotFramework(projectPath: string, framework: unknown, io: PlotFrameworkIo = defaultIo): Promise<PlotFramework> {
  const path = plotFrameworkLibraryPath(projectPath);
  return withKeyLock(`plot-frameworks:${path}`, async () => {
    const now = (io.now ?? Date.now)();
    const normalized = normalizePlotFramework(framework, now);
    if (!normalized) throw new Error(INCOMPLETE_FRAMEWORK_MESSAGE);
    let next = applyAutomaticPacing(normalized, now);
    const library = await loadForChange(path, io, now);
    const at = library.frameworks.findIndex((f) => f.id === next.id);
    if (at >= 0) {
      const old = library.frameworks[at];
      const history = contentChanged(old, next) ? [...old.history, snapshotOf(old)].slice(-FRAMEWORK_HISTORY_LIMIT) : old.history;
      next = { ...next, history };
      library.frameworks[at] = next;
    } else {
      library.frameworks.push(next);
    }
    try {
      await io.createDirectory(plotFrameworkFolder(projectPath));
    } catch {
      // The folder usually exists; the write below reports a real failure.
    }
    const saved = normalizePlotFrameworkLibrary(library, now);
    await io.writeFileAtomic(path, `${JSON.stringify(saved, null, 2)}\n`);
    return saved.frameworks.find((f) => f.id === next.id) ?? next;
  });
}

// ---- Markdown parsers ----

const BEAT_HEADINGS: ReadonlyArray<[keyof FrameworkBeats, string]> = [
  ['hook', '开局钩子'],
  ['buildup', '铺垫'],
  ['payoff', '爽点'],
  ['endingHook', '结尾钩子'],
];

/** The text under the first "## <heading>…" line, up to the next "## " line. */
function sectionAfter(markdown: string, heading: RegExp): string | null {
  const lines = markdown.replace(/\r\n?/g, '\n').split('\n');
  const start = lines.findIndex((line) => heading.test(line));
  if (start < 0) return null;
  const body: string[] = [];
  for (let i = start + 1; i < lines.length; i++) {
    if (/^##\s/.test(lines[i])) break;
    body.push(lines[i]);
  }
  return body.join('\n').trim();
}

export function parseFrameworkBeats(markdown: string): FrameworkBeats | null {
  const text = typeof markdown === 'string' ? markdown : '';
  const beats: Partial<FrameworkBeats> = {};
  for (const [key, word] of BEAT_HEADINGS) {
    const section = sectionAfter(text, new RegExp(`^##\\s*${word}`));
    if (!section) return null;
    beats[key] = section;
  }
  return beats as FrameworkBeats;
}

export interface FrameworkSection {
  line: 'main' | 'sub' | null;
  prevConnector?: string;
  nextConnector?: string;
  reusableTemplate?: string;
  pacingChapterCount?: number;
}

const ABSENT_CONNECTORS = new Set(['', '无', '—', '-']);

function connectorIn(section: string, label: string): string | undefined {
  const m = new RegExp(`${label}\\s*[:：](.*)$`, 'm').exec(section);
  if (!m) return undefined;
  const text = m[1].trim();
  return ABSENT_CONNECTORS.has(text) ? undefined : text;
}

export function parseFrameworkSection(markdown: string): FrameworkSection {
  const text = typeof markdown === 'string' ? markdown : '';
  const section = sectionAfter(text, /^##\s*框架归属与衔接\s*$/);
  if (section === null) return { line: null };
  const out: FrameworkSection = { line: null };
  const belongs = /属于：\s*(主线|main|支线|sub)?/i.exec(section);
  if (belongs?.[1]) out.line = /^(主线|main)$/i.test(belongs[1]) ? 'main' : 'sub';
  const prev = connectorIn(section, '与上一框架衔接点');
  if (prev) out.prevConnector = prev;
  const next = connectorIn(section, '与下一框架衔接点');
  if (next) out.nextConnector = next;
  const count = /覆盖本批章节数\s*[:：][^\d\n]*(\d+)/.exec(section);
  if (count) out.pacingChapterCount = Number(count[1]);
  const memory = sectionAfter(text, /^##\s*可复用结构记忆\s*$/);
  if (memory) {
    const template = /一句话可复用模板\s*[:：]\s*(.*)$/m.exec(memory);
    if (template && template[1].trim()) out.reusableTemplate = template[1].trim();
  }
  return out;
}

// ---- The older dismantling library (read only) ----

export interface DismantlingChapter {
  id: string;
  chapterNumber: number;
  title: string;
  content: string;
  status: string;
  error?: string;
}

export interface DismantlingAnalysis {
  id: string;
  chapterIds: string[];
  title: string;
  createdAt: number;
  markdown: string;
  structureMemory: unknown[];
}

export interface DismantlingProject {
  id: string;
  title: string;
  createdAt: number;
  updatedAt: number;
  chapters: DismantlingChapter[];
  analyses: DismantlingAnalysis[];
  structureMemory: unknown[];
  useInChat: boolean;
}

export interface DismantlingLibrary {
  version: 1;
  projects: DismantlingProject[];
  selectedProjectId: string | null;
}

const rawStr = (v: unknown): string => (typeof v === 'string' ? v : '');

function normalizeDismantlingProject(v: Record<string, unknown>, now: number): DismantlingProject {
  const chapters = (Array.isArray(v.chapters) ? v.chapters : []).map((c, i): DismantlingChapter => {
    const o = isObject(c) ? c : {};
    const n = i + 1;
    const chapter: DismantlingChapter = {
      id: str(o.id) || `chapter-${n}`,
      chapterNumber: num(o.chapterNumber, n),
      title: str(o.title) || `第${n}章`,
      content: rawStr(o.content),
      status: str(o.status) || 'pending',
    };
    if (str(o.error)) chapter.error = str(o.error);
    return chapter;
  });
  const analyses = (Array.isArray(v.analyses) ? v.analyses : []).filter(isObject).map(
    (a): DismantlingAnalysis => ({
      id: str(a.id) || `analysis-${now}`,
      chapterIds: strings(a.chapterIds),
      title: str(a.title) || '拆文结果',
      createdAt: num(a.createdAt, now),
      markdown: rawStr(a.markdown),
      structureMemory: Array.isArray(a.structureMemory) ? a.structureMemory.filter(Boolean) : [],
    }),
  );
  return {
    id: str(v.id) || `dismantling-${now}`,
    title: str(v.title) || '未命名拆文作品',
    createdAt: num(v.createdAt, now),
    updatedAt: num(v.updatedAt, now),
    chapters,
    analyses,
    structureMemory: Array.isArray(v.structureMemory) ? v.structureMemory.filter(Boolean) : [],
    useInChat: v.useInChat === true,
  };
}

/** The title two imports of one book share: "三体.txt" and " 三体 " are the same work. */
export function dismantlingTitleKey(title: string): string {
  return title
    .normalize('NFKC')
    .trim()
    .replace(/\.(txt|mdx|md|docx|doc)$/i, '')
    .replace(/\s+/g, '')
    .toLowerCase();
}

export function normalizeDismantlingLibrary(v: unknown, now: number = Date.now()): DismantlingLibrary {
  const list = isObject(v) && Array.isArray(v.projects) ? v.projects.filter(isObject) : [];
  const seen = new Set<string>();
  const projects: DismantlingProject[] = [];
  for (const raw of list) {
    const project = normalizeDismantlingProject(raw, now);
    const key = dismantlingTitleKey(project.title);
    if (key) {
      if (seen.has(key)) continue;
      seen.add(key);
    }
    projects.push(project);
  }
  const chosen = isObject(v) ? str(v.selectedProjectId) : '';
  const selectedProjectId = chosen && projects.some((p) => p.id === chosen) ? chosen : (projects[0]?.id ?? null);
  return { version: 1, projects, selectedProjectId };
}

/** The older dismantling library; never written, and never rejects: unreadable reads as empty. */
export async function loadDismantlingLibrary(projectPath: string, io: Pick<PlotFrameworkIo, 'fileExists' | 'readFile' | 'now'> = defaultIo): Promise<DismantlingLibrary> {
  const now = (io.now ?? Date.now)();
  try {
    const path = dismantlingLibraryPath(projectPath);
    if (!(await io.fileExists(path))) return { version: 1, projects: [], selectedProjectId: null };
    return normalizeDismantlingLibrary(JSON.parse(await io.readFile(path)), now);
  } catch {
    return { version: 1, projects: [], selectedProjectId: null };
  }
}
