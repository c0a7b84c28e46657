// The 22 data sources a context pack is built from: each reads one kind of project material
// (outline, snapshots, chapter pages, memory pages, settings, soul, framework binding, search hits)
// and answers its empty value when nothing is there. The registry loads the selected sources at the
// same time, optionally through a load adapter that caches values (the Context Hub's).
import { parseFrontmatter } from '../lib/frontmatter';
import { joinPath, normalizePath } from '../lib/path-utils';
import { keepRecent } from '../lib/recent-map';
import { loadCognitionState, type CognitionState } from '../memory/derived';
import { RetrievalVolumeIndex, projectFileOps, type RetrievalIndexEntry } from '../memory/retrieval-index';
import { CONTEXT_SOURCE_QUERIES, searchWiki } from '../memory/search';
import { listSnapshots, loadSnapshot } from '../memory/snapshot-store';
import type { ChapterSnapshot } from '../memory/snapshot';
import { readChapterMeta } from '../project/chapter-frontmatter';
import { catalogueUpToDate, chapterEntries, type CatalogueData, type CatalogueEntry } from '../project/catalogue';
import { chapterNumberFromName, listChapterFiles } from '../project/chapter-naming';
import { readFile, readTexts } from '../project/fs';
import { readSoulDoc } from '../project/profiles/soul-doc';
import { buildWritingStylePromptBlock } from '../project/profiles/writing-style-store';
import type { RevisionFeedbackWindowConfig } from '../project/workspace-settings';
import type { DataSourceCategory } from './classification';
import { searchGraphRelevantContent, searchRelevantContentUnified } from './context-search';
import { chapterOutlineOf, EMPTY_OUTLINE_PARTS, loadOutlineIndex, outlinePartsOf, volumeContextOf, type OutlineIndex, type OutlineParts } from './outline-index';
import { loadRevisionFeedbackWindow, type RevisionFeedback } from './revision-feedback';
import { buildSectionBriefing } from './section-briefing';
import { loadFrameworkBindingText } from './story-framework';

export interface SourceConfig {
  recentSummaryWindow: number;
  searchTopK: number;
  snapshotLookback: number;
  revisionFeedbackWindowConfig: RevisionFeedbackWindowConfig;
}

export interface SourceContext {
  projectPath: string;
  task: string;
  chapterNumber?: number;
  config: SourceConfig;
}

export interface DataSource<T = unknown> {
  name: string;
  categories: readonly DataSourceCategory[];
  load: (context: SourceContext) => Promise<T>;
  fallback?: (context: SourceContext) => Promise<T>;
  empty: () => T;
}

export interface DataSourceLoadAdapter {
  load: <T>(source: DataSource<T>, context: SourceContext, loader: () => Promise<T>) => Promise<T | undefined>;
  recordReadFailed: (name: string) => void;
  recordFallbackUsed: (name: string) => void;
  /** A read of the pack's own beside the sources (whether any character has an aura), which an adapter may keep while its file stands. */
  aside?: <T>(name: string, load: () => Promise<T>) => Promise<T>;
}

export class DataSourceRegistry {
  private readonly sources = new Map<string, DataSource>();
  private adapter: DataSourceLoadAdapter | null = null;

  register(source: DataSource): this {
    this.sources.set(source.name, source);
    return this;
  }

  get(name: string): DataSource | undefined {
    return this.sources.get(name);
  }

  has(name: string): boolean {
    return this.sources.has(name);
  }

  names(): string[] {
    return [...this.sources.keys()];
  }

  setLoadAdapter(adapter: DataSourceLoadAdapter | null): void {
    this.adapter = adapter;
  }

  private async loadOne(source: DataSource, context: SourceContext): Promise<unknown> {
    const adapter = this.adapter;
    const direct = () => source.load(context);
    try {
      const value = adapter ? await adapter.load(source, context, direct) : await direct();
      return value === undefined || value === null ? source.empty() : value;
    } catch (e) {
      console.warn(`[DataSource] ${source.name} failed to load:`, e);
      adapter?.recordReadFailed(source.name);
      if (!source.fallback) return source.empty();
      try {
        const value = await source.fallback(context);
        adapter?.recordFallbackUsed(source.name);
        return value ?? source.empty();
      } catch (err) {
        console.warn(`[DataSource] ${source.name} fallback also failed:`, err);
        return source.empty();
      }
    }
  }

  /** Every registered source at the same time; a source that was not registered reads as its default. */
  async loadAll(context: SourceContext): Promise<Map<string, unknown>> {
    const list = [...this.sources.values()];
    const values = await Promise.all(list.map((s) => this.loadOne(s, context)));
    return new Map(list.map((s, i) => [s.name, values[i]]));
  }
}

// --- shared readers of one pack build ----------------------------------------------------------

interface ChapterPage {
  readonly path: string;
  readonly nameNumber: number | null;
  /** The catalogue's front-matter number: null when the page names none, undefined when it could not be read. */
  readonly frontNumber: number | null | undefined;
}

// A catalogue state is replaced, never changed: its chapters are put in order once per state, not
// once per turn (two thousand names compared by their numbers on a long novel). A state whose
// chapters differ from the last one's only in what the order does not read (an autosave changes a
// chapter's size and time) takes the last order. The last order of each of the last few novels
// is kept, so that going to another novel and back finds it too.
const chapterPagesOfState = new WeakMap<CatalogueData, ChapterPage[]>();
const lastChapterPages = new Map<string, { entries: readonly CatalogueEntry[]; pages: ChapterPage[] }>();
const ORDERED_NOVELS = 3;

function sameChapterFacts(a: readonly CatalogueEntry[], b: readonly CatalogueEntry[]): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) {
    const x = a[i];
    const y = b[i];
    if (x !== y && (x.path !== y.path || x.rel !== y.rel || !x.unreadable !== !y.unreadable || x.chapterNumber !== y.chapterNumber)) return false;
  }
  return true;
}

function chapterPagesOf(data: CatalogueData): ChapterPage[] {
  let pages = chapterPagesOfState.get(data);
  if (!pages) {
    const entries = chapterEntries(data);
    const last = lastChapterPages.get(data.projectPath);
    if (last && sameChapterFacts(last.entries, entries)) pages = last.pages;
    else
      pages = listChapterFiles(entries.map((e) => ({ name: e.rel.slice(e.rel.lastIndexOf('/') + 1), entry: e }))).map(({ name, entry }) => ({
        path: normalizePath(entry.path),
        nameNumber: chapterNumberFromName(name.replace(/\.md$/i, '')),
        frontNumber: entry.unreadable ? undefined : entry.chapterNumber,
      }));
    chapterPagesOfState.set(data, pages);
    keepRecent(lastChapterPages, data.projectPath, { entries, pages }, ORDERED_NOVELS);
  }
  return pages;
}

/**
 * Chapter pages by number: the chapter list in chapter order, a page's front-matter number first
 * and its file name's number otherwise. The list and the numbers come from the novel's catalogue,
 * so only the pages a pack uses are read. (A keyword search for "chapter_number:12" cannot find
 * chapter 12: the phrase never meets the front-matter line, so it is not used for this.)
 */
export class ChapterPages {
  private listing: Promise<ChapterPage[]> | null = null;
  private readonly texts = new Map<string, Promise<string | null>>();
  private readonly read: (path: string) => Promise<string>;
  /** Several pages in one answer (one round trip to the back end rather than one a page); a page it cannot read is null. */
  private readonly readMany: (paths: string[]) => Promise<Array<string | null>>;

  constructor(
    private readonly projectPath: string,
    read?: (path: string) => Promise<string>,
  ) {
    this.read = read ?? readFile;
    this.readMany = read
      ? (paths) => Promise.all(paths.map((p) => read(p).catch(() => null)))
      : (paths) => readTexts(projectPath, paths);
  }

  private pages(): Promise<ChapterPage[]> {
    this.listing ??= catalogueUpToDate(this.projectPath).then(chapterPagesOf, () => []);
    return this.listing;
  }

  text(path: string): Promise<string | null> {
    let t = this.texts.get(path);
    if (!t) {
      t = this.read(path).catch(() => null);
      this.texts.set(path, t);
    }
    return t;
  }

  /** The texts of these pages, the ones not read yet asked for together; a page read or being read is not asked for again. */
  textsOf(paths: string[]): Promise<Array<string | null>> {
    const missing = [...new Set(paths.filter((p) => !this.texts.has(p)))];
    if (missing.length > 1) {
      const answers = this.readMany(missing).catch(() => missing.map(() => null));
      missing.forEach((p, i) => this.texts.set(p, answers.then((a) => a[i] ?? null)));
    }
    return Promise.all(paths.map((p) => this.text(p)));
  }

  /** The pages of these chapters, as `byNumber` finds each; the pages their names point to are read together first. */
  async byNumbers(ns: number[]): Promise<Array<{ path: string; text: string } | null>> {
    const wanted = new Set(ns);
    await this.textsOf((await this.pages()).filter((x) => x.nameNumber !== null && wanted.has(x.nameNumber)).map((x) => x.path));
    return Promise.all(ns.map((n) => this.byNumber(n)));
  }

  private async frontNumber(path: string): Promise<number | null | undefined> {
    const text = await this.text(path);
    if (text === null) return undefined;
    return readChapterMeta(parseFrontmatter(text).frontmatter)?.chapterNumber ?? null;
  }

  /** The page of chapter n: a page whose name says n unless its front matter says otherwise, else one whose front matter says n. */
  async byNumber(n: number): Promise<{ path: string; text: string } | null> {
    const pages = await this.pages();
    for (const p of pages.filter((x) => x.nameNumber === n)) {
      const fm = await this.frontNumber(p.path);
      if (fm === undefined) continue;
      if (fm === null || fm === n) return { path: p.path, text: (await this.text(p.path)) ?? '' };
    }
    // Only the pages whose catalogue number is n (or that the catalogue could not read) are read.
    for (const p of pages.filter((x) => x.nameNumber !== n && (x.frontNumber === n || x.frontNumber === undefined))) {
      if ((await this.frontNumber(p.path)) === n) return { path: p.path, text: (await this.text(p.path)) ?? '' };
    }
    return null;
  }

  /** Up to `limit` chapter pages with a front-matter number, in chapter order. */
  async numbered(limit: number): Promise<Array<{ path: string; text: string; number: number; status: string }>> {
    const out: Array<{ path: string; text: string; number: number; status: string }> = [];
    // Pages the catalogue knows to carry no number are passed over unread; the pages still wanted
    // are read at once and taken in chapter order.
    const candidates = (await this.pages()).filter((x) => x.frontNumber !== null);
    let at = 0;
    while (out.length < limit && at < candidates.length) {
      const batch = candidates.slice(at, at + Math.max(1, limit - out.length));
      at += batch.length;
      const texts = await this.textsOf(batch.map((p) => p.path));
      for (let i = 0; i < batch.length && out.length < limit; i++) {
        const text = texts[i];
        if (text === null) continue;
        const meta = readChapterMeta(parseFrontmatter(text).frontmatter);
        if (meta) out.push({ path: batch[i].path, text, number: meta.chapterNumber, status: meta.status });
      }
    }
    return out;
  }
}

/** The text after the front matter: after the first "---" found from the fifth character on, trimmed. */
export function textAfterFrontMatter(text: string): string {
  if (!text.startsWith('---')) return text.trim();
  const end = text.indexOf('---', 4);
  return end < 0 ? text.trim() : text.slice(end + 3).trim();
}

export function bodyWithoutFrontMatter(text: string): string {
  const parsed = parseFrontmatter(text);
  return (parsed.rawBlock ? parsed.body : text).trim();
}

/** An outline page: its text reaches the prompt through the outline fields already. */
const OUTLINE_PAGE = /\/(?:wiki|KZ)\/outlines\//i;

/**
 * The pages a keyword search finds for `query`. Several sources search for overlapping words and
 * find the same pages (the knowledge index among them): the pack's page reader reads each once,
 * the pages not yet read in one answer from the back end. A page that cannot be read is left out.
 */
async function pagesFor(reader: ChapterPages, projectPath: string, query: string, count: number, options: { skipOutlines?: boolean } = {}): Promise<string[]> {
  const found = await searchWiki(projectPath, query);
  const paths = found
    .filter((r) => !options.skipOutlines || !OUTLINE_PAGE.test(r.path.replace(/\\/g, '/')))
    .slice(0, count)
    .map((r) => r.path);
  const texts = await reader.textsOf(paths);
  return texts.filter((t): t is string => !!t && !!t.trim());
}

const joinPages = (pages: string[], limit: number) => pages.join('\n---\n').slice(0, limit);

export function selectLookbackChapterNumbers(chapterNumber: number, count: number): number[] {
  const out: number[] = [];
  for (let n = chapterNumber - 1; n >= 1 && out.length < count; n--) out.push(n);
  return out;
}

export function cognitionText(state: CognitionState | null): string {
  if (!state) return '';
  const parts: string[] = [];
  for (const c of state.characters ?? []) {
    if (c.knows?.length) parts.push(`${c.character}知道：${c.knows.join('、')}`);
    if (c.doesNotKnow?.length) parts.push(`${c.character}不知道：${c.doesNotKnow.join('、')}`);
  }
  if (state.readerKnows?.length) parts.push(`读者知道：${state.readerKnows.join('、')}`);
  return parts.join(' ');
}

// --- source values -----------------------------------------------------------------------------

export interface SnapshotsValue {
  recentSummaries: string[];
  previousChapterEnding: string;
  characterStates: string;
  foreshadowingSignals: string[];
  timeline: string;
}

const emptySnapshots = (): SnapshotsValue => ({ recentSummaries: [], previousChapterEnding: '', characterStates: '', foreshadowingSignals: [], timeline: '' });

async function loadSnapshotsValue(ctx: SourceContext): Promise<SnapshotsValue> {
  const numbers = (await listSnapshots(ctx.projectPath)).filter((n) => n > 0).sort((a, b) => a - b);
  if (numbers.length === 0) return emptySnapshots();
  const n = ctx.chapterNumber;
  const lookback = n ? selectLookbackChapterNumbers(n, ctx.config.snapshotLookback) : [...numbers].reverse().slice(0, ctx.config.snapshotLookback);
  const summaryNumbers = (n ? numbers.filter((x) => x < n) : numbers).slice(-ctx.config.recentSummaryWindow);
  const cache = new Map<number, Promise<ChapterSnapshot | null>>();
  const get = (x: number) => {
    let p = cache.get(x);
    if (!p) {
      p = loadSnapshot(ctx.projectPath, x).catch(() => null);
      cache.set(x, p);
    }
    return p;
  };
  const summaries = (await Promise.all(summaryNumbers.map(get))).filter((s): s is ChapterSnapshot => !!s);
  const back = (await Promise.all(lookback.map(get))).filter((s): s is ChapterSnapshot => !!s);
  const numbered = (s: ChapterSnapshot, text: string) => `第${s.chapterNumber}章：${text}`;
  return {
    recentSummaries: summaries.filter((s) => s.summary?.trim()).map((s) => numbered(s, s.summary)),
    previousChapterEnding: back[0]?.endingHook ?? '',
    characterStates: back.flatMap((s) => (s.characterStateChanges ?? []).map((c) => numbered(s, c))).join('\n'),
    foreshadowingSignals: back.flatMap((s) => s.foreshadowingChanges ?? []),
    timeline: back.flatMap((s) => (s.timelineEvents ?? []).map((e) => numbered(s, e))).join('\n'),
  };
}

const CHAPTER_EXCERPT_WHOLE = 6000;

export function chapterExcerptBlock(chapter: number, body: string): string {
  const text = body.length <= CHAPTER_EXCERPT_WHOLE ? body : `${body.slice(0, 2200)}\n\n[章节正文中段已按上下文预算省略]\n\n${body.slice(body.length - 3200)}`;
  return `## 第${chapter}章正文片段\n${text}`;
}

/** What the sources of one pack share: the outline index and the chapter pages, each read once. */
export interface SharedReaders {
  outlineIndex: (chapterNumber?: number | null) => Promise<OutlineIndex>;
  chapterPages: ChapterPages;
}

export function sharedReaders(projectPath: string): SharedReaders {
  const indexes = new Map<number, Promise<OutlineIndex>>();
  return {
    // By chapter: a chapter's index leaves the other chapters' outlines unread.
    outlineIndex: (n) => {
      let index = indexes.get(n ?? 0);
      if (!index) indexes.set(n ?? 0, (index = loadOutlineIndex(projectPath, n)));
      return index;
    },
    chapterPages: new ChapterPages(projectPath),
  };
}

const text = (): string => '';
const list = (): string[] => [];

/** The sources in registration order (the order of the table the categories select from). */
export function createDataSources(shared: SharedReaders): DataSource[] {
  const { outlineIndex, chapterPages } = shared;
  const chapterOutline = async (ctx: SourceContext) => (ctx.chapterNumber ? chapterOutlineOf(await outlineIndex(ctx.chapterNumber), ctx.chapterNumber) : '');
  return [
    {
      name: 'sectionBriefing',
      categories: ['character_states', 'foreshadowing', 'settings'],
      empty: text,
      load: async (ctx) => (ctx.chapterNumber ? buildSectionBriefing(ctx.projectPath, ctx.task, ctx.chapterNumber, await chapterOutline(ctx), () => outlineIndex(ctx.chapterNumber)) : ''),
    },
    {
      name: 'outline',
      categories: ['outline'],
      empty: (): OutlineParts => ({ ...EMPTY_OUTLINE_PARTS }),
      load: async (ctx) => outlinePartsOf(await outlineIndex(ctx.chapterNumber), ctx.chapterNumber),
    },
    { name: 'chapterOutline', categories: ['outline'], empty: text, load: chapterOutline },
    {
      name: 'volumeContext',
      categories: ['outline', 'settings'],
      empty: text,
      load: async (ctx) => (ctx.chapterNumber ? volumeContextOf(await outlineIndex(ctx.chapterNumber), ctx.chapterNumber) : ''),
    },
    {
      name: 'snapshots',
      categories: ['recent_summaries', 'chapter_content', 'character_states', 'foreshadowing', 'timeline'],
      empty: emptySnapshots,
      load: loadSnapshotsValue,
    },
    {
      name: 'retrieval',
      categories: ['recent_summaries', 'character_states', 'foreshadowing', 'timeline'],
      empty: (): { entries: RetrievalIndexEntry[] } => ({ entries: [] }),
      load: async (ctx) => {
        try {
          const index = new RetrievalVolumeIndex(ctx.projectPath, projectFileOps);
          if (!(await index.hasIndex())) return { entries: [] };
          const entries = (await index.getAllEntries()).sort((a, b) => a.chapterNumber - b.chapterNumber);
          return { entries };
        } catch (e) {
          console.warn('[DataSource] retrieval load failed:', e);
          return { entries: [] };
        }
      },
    },
    {
      name: 'recentChapterContents',
      categories: ['chapter_content'],
      empty: list,
      load: async (ctx) => {
        const n = ctx.chapterNumber;
        if (!n || n <= 1) return [];
        const from = Math.max(1, n - Math.max(1, ctx.config.recentSummaryWindow));
        const chapters: number[] = [];
        for (let c = from; c < n; c++) chapters.push(c);
        const pages = await chapterPages.byNumbers(chapters);
        const blocks = chapters.map((c, i) => {
          const page = pages[i];
          const body = page ? bodyWithoutFrontMatter(page.text) : '';
          return body ? chapterExcerptBlock(c, body) : '';
        });
        return blocks.filter(Boolean);
      },
    },
    {
      name: 'fallbackRecentSummaries',
      categories: ['recent_summaries'],
      empty: list,
      load: async (ctx) =>
        (await chapterPages.numbered(ctx.config.recentSummaryWindow)).map((p) => `第${p.number}章 (${p.status}): ${textAfterFrontMatter(p.text).slice(0, 800)}`),
    },
    {
      name: 'fallbackPreviousEnding',
      categories: ['chapter_content'],
      empty: text,
      load: async (ctx) => {
        const n = ctx.chapterNumber;
        if (!n || n <= 1) return '';
        const page = await chapterPages.byNumber(n - 1);
        if (!page) return '';
        return textAfterFrontMatter(page.text).split(/\r?\n/).slice(-30).join('\n').slice(-1200);
      },
    },
    {
      name: 'fallbackCharacterStates',
      categories: ['character_states'],
      empty: text,
      // The memory stand-ins skip outlines: a volume outline that mentions 时间线 or 伏笔 would
      // otherwise be sent again as the timeline, and again in the advice built from it.
      load: async (ctx) => joinPages(await pagesFor(chapterPages, ctx.projectPath, CONTEXT_SOURCE_QUERIES.characters, 5, { skipOutlines: true }), 3000),
    },
    {
      name: 'fallbackForeshadowingStates',
      categories: ['foreshadowing'],
      empty: text,
      load: async (ctx) => joinPages(await pagesFor(chapterPages, ctx.projectPath, CONTEXT_SOURCE_QUERIES.foreshadowing, 3, { skipOutlines: true }), 2000),
    },
    {
      name: 'fallbackTimeline',
      categories: ['timeline'],
      empty: text,
      load: async (ctx) => joinPages(await pagesFor(chapterPages, ctx.projectPath, CONTEXT_SOURCE_QUERIES.timeline, 1, { skipOutlines: true }), 2000),
    },
    {
      name: 'relatedSettings',
      categories: ['settings'],
      empty: text,
      load: async (ctx) => joinPages(await pagesFor(chapterPages, ctx.projectPath, CONTEXT_SOURCE_QUERIES.settings, 3), 2000),
    },
    {
      name: 'canonRules',
      categories: ['settings'],
      empty: text,
      load: async (ctx) => joinPages(await pagesFor(chapterPages, ctx.projectPath, CONTEXT_SOURCE_QUERIES.canon, 1), 2000),
    },
    {
      name: 'writingStyle',
      categories: ['settings'],
      empty: text,
      load: async (ctx) => {
        const profile = await buildWritingStylePromptBlock(ctx.projectPath, { task: ctx.task }).catch(() => '');
        if (profile.trim()) return profile;
        // Both spellings are read at once; the Chinese one wins when both have text.
        const named = await Promise.all(['写作风格.md', 'writing-style.md'].map((name) => readFile(joinPath(ctx.projectPath, 'wiki', name)).catch(() => '')));
        const found = named.find((t) => t.trim());
        if (found) return found.slice(0, 1000);
        return joinPages(await pagesFor(chapterPages, ctx.projectPath, CONTEXT_SOURCE_QUERIES.style, 1), 1000);
      },
    },
    {
      name: 'bookAnalysisReferences',
      categories: ['memory', 'plot_tools', 'settings', 'character_states'],
      empty: text,
      load: async (ctx) => (bookAnalysisSearch ? bookAnalysisSearch(ctx.projectPath, ctx.task) : ''),
    },
    {
      name: 'searchResults',
      categories: ['memory', 'plot_tools'],
      empty: text,
      load: (ctx) => searchRelevantContentUnified(ctx.projectPath, ctx.task, ctx.chapterNumber, ctx.config.searchTopK),
    },
    {
      name: 'graphSearchResults',
      categories: ['graph'],
      empty: text,
      load: (ctx) => searchGraphRelevantContent(ctx.projectPath, ctx.task, ctx.chapterNumber, ctx.config.searchTopK),
    },
    {
      name: 'revisionFeedback',
      categories: ['revision'],
      empty: (): RevisionFeedback => ({ mustFix: [], shouldImprove: [], carryToNextChapter: [] }),
      load: async (ctx) =>
        ctx.chapterNumber
          ? loadRevisionFeedbackWindow(ctx.projectPath, ctx.chapterNumber, ctx.config.revisionFeedbackWindowConfig)
          : { mustFix: [], shouldImprove: [], carryToNextChapter: [] },
    },
    {
      name: 'cognitionText',
      categories: ['character_states'],
      empty: text,
      load: async (ctx) => cognitionText(await loadCognitionState(ctx.projectPath)),
    },
    { name: 'soulDoc', categories: ['soul'], empty: text, load: (ctx) => readSoulDoc(ctx.projectPath) },
    { name: 'storyFrameworkBinding', categories: ['settings', 'outline'], empty: text, load: (ctx) => loadFrameworkBindingText(ctx.projectPath) },
  ];
}

export const DATA_SOURCE_NAMES = createDataSources(sharedReaders('')).map((s) => s.name);

/** The reference-book search, installed by the book-analysis module when it is present. */
let bookAnalysisSearch: ((projectPath: string, task: string) => Promise<string>) | null = null;

export function setBookAnalysisSearch(search: ((projectPath: string, task: string) => Promise<string>) | null): void {
  bookAnalysisSearch = search;
}

