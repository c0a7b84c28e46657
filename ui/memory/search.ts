// Knowledge search: scores every Markdown page of the knowledge folder against the query's tokens,
// fuses that ranking with the vector ranking by reciprocal rank (k = 60) and optionally reranks.
// Pages are scored from the keyword index (keyword-index.ts), which reads only pages changed since
// they were indexed; a page's text is read only when the index cannot settle its score (a query
// word longer than two characters whose pairs the page all holds) and for the results shown.
// Page texts are kept between searches, keyed by path, modification time and size, and dropped on
// change notices: the context engine runs several searches per request and the mixed search drops
// a keyword source slower than 2.5 s.
import { withoutFrontMatter } from '../lib/frontmatter';
import { normalizePath } from '../lib/path-utils';
import { keepRecent } from '../lib/recent-map';
import { backgroundTask } from '../lib/background-task';
import { untilTypingPauses } from '../lib/yield-to-browser';
import { catalogueOf, knowledgeEntries, useCatalogueStore, type CatalogueData, type CatalogueEntry } from '../project/catalogue';
import { listDirectory, readFile, readFiles, subscribeProjectFileMutations, type DirEntryInfo } from '../project/fs';
import { projectState } from '../project/project-scope';
import { useWikiStore } from '../project/wiki-store';
import { isEmbeddingOn, searchByEmbedding, type EmbeddingConfig } from './embedding';
import { gramProbe, pageLabel, pageStem, PHRASE_CAP, probeCount, wikiPageTitle, type GramProbe } from './keyword-grams';
import { followInversions, followOpenNovel, keywordIndex, keywordIndexVersion, shardInversions, type IndexedPage } from './keyword-index';
import { rerankCandidates } from './rerank';
import { GramPostings, probePostings, type PageLocator, type ProbePostings } from './search-postings';

export { wikiPageTitle };


export interface WikiImage {
  url: string;
  alt: string;
}

// A type, not an interface: the services table reads hits as open records.
export type SearchResult = {
  path: string;
  title: string;
  snippet: string;
  titleMatch: boolean;
  score: number;
  images: WikiImage[];
  id?: string;
  source?: string;
};

export interface SearchWikiOptions {
  topK?: number;
  rerank?: boolean;
  includeVector?: boolean;
  rerankPurpose?: string;
}

// --- tokens -------------------------------------------------------------------------------------

export const QUERY_SEPARATORS = /[\s,，。！？、；："'（）()\-_/\\·~～…]+/;
const ENGLISH_STOP = ['the', 'is', 'a', 'an', 'what', 'how', 'are', 'was', 'were', 'do', 'does', 'did', 'be', 'been', 'being', 'have', 'has', 'had', 'it', 'its', 'in', 'on', 'at', 'to', 'for', 'of', 'with', 'by', 'this', 'that', 'these', 'those'];
export const SEARCH_STOP_WORDS: ReadonlySet<string> = new Set(['的', '是', '了', '什么', '在', '有', '和', '与', '对', '从', ...ENGLISH_STOP]);
export const VIEW_STOP_WORDS: ReadonlySet<string> = new Set(['的', '是', '了', '在', '有', '和', '中', '对', '们', ...ENGLISH_STOP]);
const CJK = /[\u4e00-\u9fff\u3400-\u4dbf]/;

export function tokenizeWith(query: string, stop: ReadonlySet<string>): string[] {
  const out: string[] = [];
  const add = (t: string) => {
    if (!out.includes(t)) out.push(t);
  };
  for (const piece of query.toLowerCase().split(QUERY_SEPARATORS)) {
    if (piece.length <= 1 || stop.has(piece)) continue;
    const chars = Array.from(piece);
    if (CJK.test(piece) && chars.length > 2) {
      for (let i = 0; i + 1 < chars.length; i++) add(chars[i] + chars[i + 1]);
      for (const c of chars) if (!stop.has(c)) add(c);
    }
    add(piece);
  }
  return out;
}

export function tokenizeQuery(query: string): string[] {
  const tokens = tokenizeWith(query, SEARCH_STOP_WORDS);
  return tokens.length > 0 ? tokens : [query.trim().toLowerCase()];
}

// --- page text cache ------------------------------------------------------------------------------

interface Cached {
  mtimeMs: number | undefined;
  size: number | undefined;
  text: string;
}

const pageCache = new Map<string, Cached>();
let unsubscribe: (() => void) | null = null;

function watchChanges(): void {
  if (unsubscribe) return;
  unsubscribe = subscribeProjectFileMutations((m) => {
    const key = normalizePath(m.path);
    pageCache.delete(key);
    factsCache.delete(key);
  });
}

/** A page's text, or why it could not be read. */
type Outcome = string | { error: unknown };

/** One page of a read under way, of the version its listing entry names: a batched read answers
 * all its pages at once. */
interface PendingRead {
  read: Promise<readonly Outcome[]>;
  index: number;
  mtimeMs: number | undefined;
  size: number | undefined;
}

/** Reads under way by page path, so that searches running at the same time read each page once. */
const pending = new Map<string, PendingRead>();

/** The read under way of the page version `entry` names, if any. */
function pendingRead(key: string, entry: DirEntryInfo): PendingRead | undefined {
  const shared = pending.get(key);
  return shared && shared.mtimeMs === entry.mtimeMs && shared.size === entry.size ? shared : undefined;
}

async function joined({ read, index }: PendingRead): Promise<string> {
  const outcome = (await read)[index];
  if (typeof outcome === 'string') return outcome;
  throw outcome.error;
}

/** Scoring facts by page path, standing while the page's text is the one they were made from. */
const factsCache = new Map<string, PageFacts>();

function factsFor(path: string, name: string, content: string): PageFacts {
  const key = normalizePath(path);
  const known = factsCache.get(key);
  if (known && known.text === content) return known;
  const facts = pageFacts(name, content);
  factsCache.set(key, facts);
  return facts;
}

export function clearSearchCache(): void {
  pageCache.clear();
  pending.clear();
  factsCache.clear();
  queryMemo.clear();
  keptScores.clear();
  lastListing.clear();
  lastPlan = null;
  postings = new GramPostings();
  synced = null;
  searchScope().standingShares.clear();
}

/** Keeps a page's text for the version its listing entry names. */
function keepText(key: string, entry: { mtimeMs?: number; size?: number }, text: string): void {
  pageCache.set(key, { mtimeMs: entry.mtimeMs, size: entry.size, text });
}

/** The texts the keyword index reads to index pages, kept for the snippets and reads that follow. */
const keepIndexedText = (entry: CatalogueEntry, text: string) => keepText(normalizePath(entry.path), entry, text);

function cachedText(key: string, entry: DirEntryInfo): string | undefined {
  const hit = pageCache.get(key);
  // Without a modification time the listing cannot tell a change, so the page is read again.
  if (hit && entry.mtimeMs !== undefined && hit.mtimeMs === entry.mtimeMs && hit.size === entry.size) return hit.text;
  return undefined;
}

/** A knowledge page's text by its listing entry, shared with the other readers of every page. */
export async function readPage(entry: DirEntryInfo): Promise<string> {
  watchChanges();
  const key = normalizePath(entry.path);
  const hit = cachedText(key, entry);
  if (hit !== undefined) return hit;
  let shared = pendingRead(key, entry);
  if (!shared) {
    const own: PendingRead = {
      read: readFile(entry.path).then(
        (text): Outcome[] => [text],
        (error: unknown): Outcome[] => [{ error }],
      ),
      index: 0,
      mtimeMs: entry.mtimeMs,
      size: entry.size,
    };
    void own.read.then(() => {
      if (pending.get(key) === own) pending.delete(key);
    });
    pending.set(key, own);
    shared = own;
  }
  const text = await joined(shared);
  keepText(key, entry, text);
  return text;
}

/**
 * Many knowledge pages of one project by their listing entries, null for a page that cannot be
 * read. The pages the cache holds unchanged cost nothing, those another reader is fetching are
 * joined, and the rest come in the back end's batched reads rather than a round trip each. A graph
 * build reads every page of the novel this way, so the pages of one call share one pending read.
 */
export async function readPages(projectPath: string, entries: readonly DirEntryInfo[]): Promise<(string | null)[]> {
  watchChanges();
  const texts: (string | null)[] = new Array<string | null>(entries.length).fill(null);
  const joins: Array<{ at: number; shared: PendingRead }> = [];
  const missing: Missing[] = [];
  let settle!: (outcomes: readonly Outcome[]) => void;
  const read = new Promise<readonly Outcome[]>((ok) => (settle = ok));
  entries.forEach((entry, at) => {
    const key = normalizePath(entry.path);
    const hit = cachedText(key, entry);
    if (hit !== undefined) {
      texts[at] = hit;
      return;
    }
    // A page another reader is fetching (or listed twice here) is joined, not read again.
    const shared = pendingRead(key, entry);
    if (shared) {
      joins.push({ at, shared });
      return;
    }
    pending.set(key, { read, index: missing.length, mtimeMs: entry.mtimeMs, size: entry.size });
    missing.push({ at, entry, key });
  });
  if (missing.length > 0) {
    let outcomes: readonly Outcome[];
    try {
      outcomes = await readMissing(projectPath, missing);
    } catch (error) {
      outcomes = missing.map(() => ({ error }));
    }
    settle(outcomes);
    missing.forEach((m, i) => {
      if (pending.get(m.key)?.read === read) pending.delete(m.key);
      const outcome = outcomes[i];
      if (typeof outcome === 'string') texts[m.at] = outcome;
    });
  }
  if (joins.length > 0) {
    await Promise.all(
      joins.map(async ({ at, shared }) => {
        texts[at] = await joined(shared).catch(() => null);
      }),
    );
  }
  return texts;
}

interface Missing {
  at: number;
  entry: DirEntryInfo;
  key: string;
}

/** The pages in one batched read; single reads when the back end refuses the batch. */
async function readMissing(projectPath: string, missing: readonly Missing[]): Promise<Outcome[]> {
  let answers: Awaited<ReturnType<typeof readFiles>> | null = null;
  try {
    answers = await readFiles(projectPath, missing.map((m) => m.entry.path));
  } catch {
    // A back end that refuses the batch still answers single reads.
  }
  const outcomes: Outcome[] = new Array<Outcome>(missing.length);
  const singles: number[] = [];
  missing.forEach((_, i) => {
    const answer = answers?.[i];
    if (!answer) singles.push(i);
    else outcomes[i] = 'text' in answer ? answer.text : { error: answer.error };
  });
  await Promise.all(
    singles.map(async (i) => {
      try {
        outcomes[i] = await readFile(missing[i].entry.path);
      } catch (error) {
        outcomes[i] = { error };
      }
    }),
  );
  missing.forEach((m, i) => {
    const text = outcomes[i];
    if (typeof text === 'string') keepText(m.key, m.entry, text);
  });
  return outcomes;
}

// --- scoring ------------------------------------------------------------------------------------

export function markdownImages(content: string): WikiImage[] {
  const out: WikiImage[] = [];
  const seen = new Set<string>();
  for (const m of content.matchAll(/!\[([^\]]*)\]\(\s*<?([^)\s>]+)>?(?:\s+"[^"]*")?\s*\)/g)) {
    const url = m[2];
    if (seen.has(url)) continue;
    seen.add(url);
    out.push({ url, alt: m[1] });
  }
  return out;
}

export function snippetAround(page: string, anchor: string): string {
  // The snippet shows the page's words; its front matter is data the writer does not read there.
  const text = withoutFrontMatter(page).replace(/^\s+/, '');
  const i = anchor ? text.toLowerCase().indexOf(anchor.toLowerCase()) : -1;
  if (i < 0) return text.slice(0, 160).replace(/\n/g, ' ');
  const start = Math.max(0, i - 80);
  const end = Math.min(text.length, i + anchor.length + 80);
  return `${start > 0 ? '...' : ''}${text.slice(start, end)}${end < text.length ? '...' : ''}`.replace(/\n/g, ' ');
}

function countOccurrences(text: string, phrase: string, cap: number): number {
  let n = 0;
  for (let i = text.indexOf(phrase); i >= 0 && n < cap; i = text.indexOf(phrase, i + phrase.length)) n++;
  return n;
}

/**
 * What scoring needs of one version of a page, worked out once: searches of one turn, and turns
 * while the page stays the same, look up which query words it holds instead of scanning it again.
 */
interface PageFacts {
  text: string;
  lower: string;
  title: string;
  label: string;
  stem: string;
  holds: Map<string, boolean>;
  phraseCounts: Map<string, number>;
}

// Words a page was asked about are remembered up to this many per page; a page asked about more
// forgets them and starts again.
const FACTS_MEMO_LIMIT = 512;

function pageFacts(name: string, content: string): PageFacts {
  const title = wikiPageTitle(content, name);
  return {
    text: content,
    lower: content.toLowerCase(),
    title,
    label: pageLabel(title, name),
    stem: pageStem(name),
    holds: new Map(),
    phraseCounts: new Map(),
  };
}

function holds(facts: PageFacts, token: string): boolean {
  let known = facts.holds.get(token);
  if (known === undefined) {
    if (facts.holds.size >= FACTS_MEMO_LIMIT) facts.holds.clear();
    known = facts.lower.includes(token);
    facts.holds.set(token, known);
  }
  return known;
}

function phraseCount(facts: PageFacts, phrase: string): number {
  let n = facts.phraseCounts.get(phrase);
  if (n === undefined) {
    if (facts.phraseCounts.size >= FACTS_MEMO_LIMIT) facts.phraseCounts.clear();
    n = countOccurrences(facts.lower, phrase, PHRASE_CAP);
    facts.phraseCounts.set(phrase, n);
  }
  return n;
}

function scoreFacts(facts: PageFacts, phrase: string, tokens: string[]): { score: number; titleMatch: boolean } {
  let score = 0;
  if (facts.stem === phrase) score += 200;
  const phraseInLabel = phrase.length > 0 && facts.label.includes(phrase);
  if (phraseInLabel) score += 50;
  if (phrase) score += 20 * phraseCount(facts, phrase);
  let labelTokens = 0;
  for (const t of tokens) {
    if (facts.label.includes(t)) labelTokens++;
    if (holds(facts, t)) score += 1;
  }
  score += 5 * labelTokens;
  return { score, titleMatch: labelTokens > 0 || phraseInLabel };
}

export function keywordScore(name: string, title: string, content: string, phrase: string, tokens: string[]): { score: number; titleMatch: boolean } {
  return scoreFacts({ ...pageFacts(name, content), title, label: pageLabel(title, name) }, phrase, tokens);
}

// Made once: every search trims its phrase with it (replace starts a global pattern from the start).
const EDGE_SEPARATORS = new RegExp(`^(?:${QUERY_SEPARATORS.source})|(?:${QUERY_SEPARATORS.source})$`, 'g');

function trimSeparators(text: string): string {
  return text.replace(EDGE_SEPARATORS, '');
}

/** The knowledge folder's pages from the novel's catalogue, null when the back end keeps none. */
async function cataloguedPages(project: string): Promise<CatalogueEntry[] | null> {
  let data: CatalogueData;
  try {
    data = await catalogueOf(project);
  } catch {
    return null;
  }
  const all = knowledgeEntries(data);
  let pages = markdownPages.get(all);
  if (!pages) {
    pages = all.filter((e) => e.rel.endsWith('.md'));
    markdownPages.set(all, pages);
  }
  return pages;
}

// A turn runs several searches over one catalogue state: its page list and their listing entries
// are made once per state (both are only read).
const markdownPages = new WeakMap<readonly CatalogueEntry[], CatalogueEntry[]>();
const listings = new WeakMap<readonly CatalogueEntry[], DirEntryInfo[]>();

const listingEntry = (e: CatalogueEntry): DirEntryInfo => ({ name: e.rel.slice(e.rel.lastIndexOf('/') + 1), path: e.path, is_dir: false, mtimeMs: e.mtimeMs, size: e.size });

/**
 * The last page list of each of the last novels searched with its listing entries, which the
 * novel's next catalogue state (an autosave's, or the one its next opening reads) takes over for
 * the pages listed as they were.
 */
const lastListing = new Map<string, { listed: readonly CatalogueEntry[]; files: DirEntryInfo[] }>();
const LISTED_NOVELS = 3;

const sameEntry = (a: CatalogueEntry, b: CatalogueEntry) => a === b || (a.rel === b.rel && a.path === b.path && a.mtimeMs === b.mtimeMs && a.size === b.size);

function listingOf(project: string, listed: readonly CatalogueEntry[]): DirEntryInfo[] {
  let files = listings.get(listed);
  if (!files) {
    const last = lastListing.get(project);
    if (last !== undefined && last.listed.length === listed.length) {
      // An autosave's next state keeps every entry but the saved page's: the other listing
      // entries, their names and whether one names a path with a backslash stand as they were.
      const was = last.files;
      files = new Array<DirEntryInfo>(listed.length);
      const names = listingNames.get(was)?.slice();
      let backslash = backslashed.get(was);
      for (let j = 0; j < listed.length; j++) {
        if (sameEntry(listed[j], last.listed[j])) files[j] = was[j];
        else {
          const f = listingEntry(listed[j]);
          files[j] = f;
          if (names) names[j] = f.name;
          if (backslash === false && f.path.includes('\\')) backslash = true;
        }
      }
      if (names) listingNames.set(files, names);
      // A backslash the old list held may be gone: asked again.
      if (backslash === false || (backslash === true && files.some((f, j) => f !== was[j] && f.path.includes('\\')))) backslashed.set(files, backslash);
    } else files = listed.map(listingEntry);
    listings.set(listed, files);
    keepRecent(lastListing, project, { listed, files }, LISTED_NOVELS);
  }
  return files;
}

const listingNames = new WeakMap<readonly DirEntryInfo[], string[]>();
function namesOf(files: DirEntryInfo[]): string[] {
  let names = listingNames.get(files);
  if (!names) {
    names = files.map((f) => f.name);
    listingNames.set(files, names);
  }
  return names;
}

function markdownFiles(entries: DirEntryInfo[], out: DirEntryInfo[] = []): DirEntryInfo[] {
  for (const e of entries) {
    if (e.is_dir) markdownFiles(e.children ?? [], out);
    else if (e.name.endsWith('.md')) out.push(e);
  }
  return out;
}

// A keyword hit's snippet and images are made only if it is among the results shown; a hit scored
// from the index has its text read then.
type Scored = Omit<SearchResult, 'snippet' | 'images'> & { rawScore: number; file: DirEntryInfo; facts: PageFacts | null; anchorFrom: string[] };

/**
 * A query's hits over the page versions they were scored on: the same query over the same pages
 * answers the same. The index entries of a listing are made once per listing and index version,
 * so the same entries are the same array; the pages only their text could score are compared by
 * the facts of their texts.
 */
interface QueryMemo {
  indexed: ReadonlyArray<IndexedPage | null> | null;
  textFor: readonly number[];
  texts: ReadonlyArray<PageFacts | null>;
  /** How many of the best hits were kept (null: all). */
  keep: number | null;
  /** How many pages scored. */
  total: number;
  results: Scored[];
}

// The chat's turns run the same few queries on every turn beside their own: the memos are let go
// least recently used first. One holds a search's hits shown (all of them only when a vector
// search may fuse with every keyword rank).
const QUERY_MEMO_LIMIT = 16;
const queryMemo = new Map<string, QueryMemo>();

function sameFacts(a: ReadonlyArray<PageFacts | null>, b: ReadonlyArray<PageFacts | null>): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

/** The index entries of a listing's pages by place, once per listing and index version: they are only read. */
const indexedOf = new WeakMap<readonly CatalogueEntry[], { pages: ReadonlyMap<string, IndexedPage>; version: number; indexed: Array<IndexedPage | null> }>();

function indexedPages(listed: readonly CatalogueEntry[], pages: ReadonlyMap<string, IndexedPage>, version: number): Array<IndexedPage | null> {
  const known = indexedOf.get(listed);
  if (known && known.pages === pages && known.version === version && version >= 0) return known.indexed;
  const indexed = listed.map((e) => pages.get(e.rel) ?? null);
  indexedOf.set(listed, { pages, version, indexed });
  return indexed;
}

// Whether a listing names a path with a backslash, whose fused ranks a cut to the shown hits cannot tell.
const backslashed = new WeakMap<readonly DirEntryInfo[], boolean>();
function holdsBackslash(files: readonly DirEntryInfo[]): boolean {
  let known = backslashed.get(files);
  if (known === undefined) {
    known = files.some((f) => f.path.includes('\\'));
    backslashed.set(files, known);
  }
  return known;
}

export interface QueryProbes {
  phrase: string;
  phraseProbe: GramProbe;
  tokens: string[];
  probes: GramProbe[];
}

/** A page's score from its index entry, or null when only its text can settle it. */
export function scoreIndexed(page: IndexedPage, name: string, q: QueryProbes): { score: number; titleMatch: boolean } | null {
  if (!page.grams.exact) return null;
  // A page's name stays with its path, so its label and stem are made once per page version.
  const label = (page.label ??= pageLabel(page.title, name));
  const stem = (page.stem ??= pageStem(name));
  let score = 0;
  if (stem === q.phrase) score += 200;
  const phraseInLabel = q.phrase.length > 0 && label.includes(q.phrase);
  if (phraseInLabel) score += 50;
  if (q.phrase) {
    const n = probeCount(page.grams, q.phraseProbe);
    if (n === null) return null;
    score += 20 * n;
  }
  let labelTokens = 0;
  for (let i = 0; i < q.tokens.length; i++) {
    if (label.includes(q.tokens[i])) labelTokens++;
    const n = probeCount(page.grams, q.probes[i]);
    if (n === null) return null;
    if (n > 0) score += 1;
  }
  score += 5 * labelTokens;
  return { score, titleMatch: labelTokens > 0 || phraseInLabel };
}

/** The postings of the grams searches ask about, kept for the listing the catalogue gives. */
let postings = new GramPostings();

/** The query's postings: the places of the pages that can score, in listing order, and each probe's counts. */
interface QueryPostings {
  /** Null when every page must be looked at (a query word the grams cannot answer at all). */
  candidates: Uint32Array | null;
  phrase: ProbePostings | null;
  phraseInLabel: Uint8Array | null;
  tokens: ProbePostings[];
  tokenInLabel: Uint8Array[];
  /** The places whose label holds the phrase, and each token. */
  phraseLabelPages: Uint32Array | null;
  tokenLabelPages: Uint32Array[];
}

/** Has the postings ready every probe of the query asks for: its keyed words, labels and unkeyed texts. */
function preparePostings(q: QueryProbes): void {
  const all = q.phrase ? [q.phraseProbe, ...q.probes] : q.probes;
  postings.prepare(
    all.flatMap((p) => (p.text.length > 0 && p.key !== null ? [p.key] : [])),
    q.phrase.length > 0 ? [q.phrase, ...q.tokens] : q.tokens,
    all.filter((p) => p.text.length > 0 && p.key === null),
  );
}

/** The postings of the query's phrase and words, in the pages' texts and in their labels, all of them made first. */
function wordPostings(q: QueryProbes): { phrase: ProbePostings | null; phraseLabel: LabelPosting | null; tokens: ProbePostings[]; tokenLabels: LabelPosting[] } {
  preparePostings(q);
  return {
    phrase: q.phrase ? probePostings(postings, q.phraseProbe) : null,
    phraseLabel: q.phrase ? postings.label(q.phrase) : null,
    tokens: q.probes.map((p) => probePostings(postings, p)),
    tokenLabels: q.tokens.map((t) => postings.label(t)),
  };
}

function queryPostings(q: QueryProbes): QueryPostings {
  const { phrase, phraseLabel, tokens, tokenLabels } = wordPostings(q);
  const out = {
    phrase,
    phraseInLabel: phraseLabel?.counts ?? null,
    tokens,
    tokenInLabel: tokenLabels.map((l) => l.counts),
    phraseLabelPages: phraseLabel?.pages ?? null,
    tokenLabelPages: tokenLabels.map((l) => l.pages),
  };
  if (phrase?.empty || tokens.some((t) => t.empty)) return { candidates: null, ...out };
  // A page that holds none of the query's words, in its text or its label, and whose name is not
  // the phrase scores nothing; the pages only their text can answer are always looked at.
  const mark = new Uint8Array(postings.size);
  markAll(mark, postings.stem(q.phrase));
  markAll(mark, postings.textOnly());
  if (phrase) markAll(mark, phrase.pages);
  if (phraseLabel) markAll(mark, phraseLabel.pages);
  for (const t of tokens) markAll(mark, t.pages);
  for (const l of tokenLabels) markAll(mark, l.pages);
  let n = 0;
  for (let j = 0; j < mark.length; j++) n += mark[j];
  const candidates = new Uint32Array(n);
  n = 0;
  for (let j = 0; j < mark.length; j++) if (mark[j] === 1) candidates[n++] = j;
  return { candidates, ...out };
}

/** The words the chat's context search adds to every turn's task (beside the task's own). */
export const TURN_SEARCH_WORDS = '伏笔 人物 设定 时间线';
/** The words the chat's index search puts before every turn's task. */
export const INDEX_SEARCH_WORDS = '关键词索引 向量索引';
/**
 * The searches the writing context's sources run whatever a turn's task: the fallbacks for the
 * characters' states, the foreshadowing and the timeline, and the settings, canon rules and style.
 */
export const CONTEXT_SOURCE_QUERIES = {
  characters: 'type:entity character',
  foreshadowing: '伏笔 foreshadowing',
  timeline: 'timeline 时间线',
  settings: 'setting 设定 location 地点',
  canon: 'canon 正史 rule 规则',
  style: 'style 风格 writing 写作',
} as const;

/**
 * Makes the postings of the words every chat turn searches for (both of its searches) once the
 * novel's index is up to date: on a long novel they are held by thousands of pages, and the
 * session's first turn would otherwise gather them before its request. Only caches are filled; no
 * answer changes.
 */
export async function warmTurnPostings(project: string): Promise<void> {
  watchChanges();
  // Each of the two steps below takes tens of milliseconds on a long novel, in one task: each waits
  // for a pause in the typing and for a turn once the page has nothing else waiting (a click's view
  // is drawn first).
  await untilTypingPauses();
  await backgroundTask();
  const listed = await cataloguedPages(project);
  if (!listed) return;
  const pages = await keywordIndex(project, listed, keepIndexedText);
  const tokens = [...new Set([...tokenizeQuery(TURN_SEARCH_WORDS), ...tokenizeQuery(INDEX_SEARCH_WORDS)])];
  // Synced as a search syncs, with the very entries a search of this index state uses: the first
  // send's searches then find the postings synced and skip comparing every place again.
  syncPostings(listed, namesOf(listingOf(project, listed)), indexedPages(listed, pages, keywordIndexVersion(project)), shardInversions, true);
  await backgroundTask();
  await untilTypingPauses();
  queryPostings({ phrase: '', phraseProbe: gramProbe(''), tokens, probes: tokens.map(gramProbe) });
  // And their share of a turn's two searches, which the first send would otherwise add up.
  for (const words of [TURN_SEARCH_WORDS, INDEX_SEARCH_WORDS]) primeStandingShare(tokenizeQuery(words).filter((t) => STANDING_WORDS.has(t)), listed.length);
  // The context sources' own searches are the same on every turn: their postings too, one a task.
  for (const query of Object.values(CONTEXT_SOURCE_QUERIES)) {
    await backgroundTask();
    await untilTypingPauses();
    const q = query.trim();
    queryPostings(queryProbes(q, tokenizeQuery(q)));
  }
}

/** What a keyword search of a query looks up: its phrase and its words, each as grams. */
function queryProbes(query: string, tokens: string[]): QueryProbes {
  const phrase = trimSeparators(query.trim().toLowerCase());
  return { phrase, phraseProbe: gramProbe(phrase), tokens, probes: tokens.map(gramProbe) };
}

/**
 * `scoreIndexed` answered from the query's postings for the page at place j: the score, its title
 * match put in `titleMatch`, or -1 when only the page's text can settle it.
 */
function scoreFromPostings(page: IndexedPage, name: string, j: number, q: QueryProbes, qp: QueryPostings, titleMatch: Uint8Array): number {
  if (!page.grams.exact) return -1;
  const stem = (page.stem ??= pageStem(name));
  let score = 0;
  if (stem === q.phrase) score += 200;
  const phraseInLabel = qp.phraseInLabel !== null && qp.phraseInLabel[j] === 1;
  if (phraseInLabel) score += 50;
  // A word's count as `probeCount` gives it (null: only the text can tell), read off its postings in
  // place: this runs for each word on each of thousands of pages.
  const phrase = qp.phrase;
  if (phrase) {
    if (phrase.empty || (phrase.held !== null && phrase.held[j] === 1)) return -1;
    if (phrase.own !== null) score += 20 * phrase.own[j];
  }
  let labelTokens = 0;
  for (let i = 0; i < qp.tokens.length; i++) {
    if (qp.tokenInLabel[i][j] === 1) labelTokens++;
    const p = qp.tokens[i];
    if (p.empty || (p.held !== null && p.held[j] === 1)) return -1;
    if (p.own !== null && p.own[j] > 0) score += 1;
  }
  score += 5 * labelTokens;
  // Thousands of pages score on a long novel: their scores go in arrays, not a record each.
  titleMatch[j] = labelTokens > 0 || phraseInLabel ? 1 : 0;
  return score;
}

/** The scores of a listing's pages by place. */
export interface ListingScores {
  /** The score of each place scored (a sum of whole amounts); 0 for the others. */
  scores: Int32Array;
  /** 1 where a scored page's title or file name holds a query word. */
  titleMatch: Uint8Array;
  /** The places that scored above 0, in listing order. */
  hits: Uint32Array;
  /** The places only the page's text can settle, in listing order. */
  textFor: number[];
}

/**
 * Scores the indexed pages of a listing from the postings: the pages that can score are scored,
 * the ones only their text can settle are handed back. Answers what `scoreIndexed` answers page by page.
 */
export function scoreListing(
  listed: readonly CatalogueEntry[],
  names: readonly string[],
  indexed: ReadonlyArray<IndexedPage | null>,
  q: QueryProbes,
  locator: PageLocator | null = shardInversions,
): ListingScores {
  syncPostings(listed, names, indexed, locator, false);
  return scoreSynced(listed.length, names, indexed, q);
}

/**
 * The listing and index entries the postings were last synced with, when the search made both
 * (they are then never changed): the searches of a turn, and the turns after it while nothing
 * changed, skip comparing twelve thousand places again.
 */
let synced: { listed: readonly CatalogueEntry[]; indexed: ReadonlyArray<IndexedPage | null>; locator: PageLocator | null; version: number } | null = null;

function syncPostings(listed: readonly CatalogueEntry[], names: readonly string[], indexed: ReadonlyArray<IndexedPage | null>, locator: PageLocator | null, unchanging: boolean): void {
  const version = locator ? locator.version : -1;
  if (unchanging && synced && synced.listed === listed && synced.indexed === indexed && synced.locator === locator && synced.version === version) return;
  postings.sync(listed, names, indexed, locator);
  synced = unchanging ? { listed, indexed, locator, version } : null;
}

type LabelPosting = ReturnType<GramPostings['label']>;

/**
 * The share of a query's scores that its standing words make (the words every chat turn's searches
 * add to the task's own): per place the sum of their parts, whether their labels match, whether one
 * leaves the page to its text, and the places they hold. Kept, by those words, while every one of
 * their postings is the one it was made from (a posting is replaced, never changed): a turn's
 * searches then add only the task's own words along their postings, not the thousands of places
 * 人物 or 设定 are on in a long novel, on every send.
 */
interface StandingShare {
  size: number;
  own: ReadonlyArray<ProbePostings['own']>;
  held: ReadonlyArray<ProbePostings['held']>;
  pages: ReadonlyArray<Uint32Array>;
  labels: readonly LabelPosting[];
  scores: Int32Array;
  titleMatch: Uint8Array;
  text: Uint8Array;
  mark: Uint8Array;
}

const STANDING_WORDS = new Set([...tokenizeQuery(TURN_SEARCH_WORDS), ...tokenizeQuery(INDEX_SEARCH_WORDS)]);
const STANDING_KEPT = 8;

/** Adds a word's part along its postings: +weight (times its count unless `once`) where it is counted, text-only where only the text can tell. */
function addAlong(scores: Int32Array, text: Uint8Array, pages: ArrayLike<number>, own: Uint8Array | null, held: Uint8Array | null, weight: number, once: boolean): void {
  for (let k = 0; k < pages.length; k++) {
    const j = pages[k];
    if (held !== null && held[j] === 1) text[j] = 1;
    else if (own !== null && own[j] > 0) scores[j] += once ? weight : weight * own[j];
  }
}

function addLabel(scores: Int32Array, titleMatch: Uint8Array, pages: ArrayLike<number> | null, weight: number): void {
  if (pages === null) return;
  for (let k = 0; k < pages.length; k++) {
    scores[pages[k]] += weight;
    titleMatch[pages[k]] = 1;
  }
}

function markAll(mark: Uint8Array, places: ArrayLike<number>): void {
  for (let i = 0; i < places.length; i++) mark[places[i]] = 1;
}

function standingShare(words: readonly string[], tokens: readonly ProbePostings[], labels: readonly LabelPosting[], size: number): StandingShare {
  const key = words.join('\u0000');
  const { standingShares } = searchScope();
  const kept = standingShares.get(key);
  if (
    kept &&
    kept.size === size &&
    tokens.every((t, i) => t.own === kept.own[i] && t.held === kept.held[i] && t.pages === kept.pages[i]) &&
    labels.every((l, i) => l === kept.labels[i])
  ) {
    return kept;
  }
  const share: StandingShare = {
    size,
    own: tokens.map((t) => t.own),
    held: tokens.map((t) => t.held),
    pages: tokens.map((t) => t.pages),
    labels,
    scores: new Int32Array(size),
    titleMatch: new Uint8Array(size),
    text: new Uint8Array(size),
    mark: new Uint8Array(size),
  };
  tokens.forEach((t, i) => {
    addAlong(share.scores, share.text, t.pages, t.own, t.held, 1, true);
    addLabel(share.scores, share.titleMatch, labels[i].pages, 5);
    markAll(share.mark, t.pages);
    markAll(share.mark, labels[i].pages);
  });
  return keepRecent(standingShares, key, share, STANDING_KEPT);
}

function primeStandingShare(words: string[], size: number): void {
  const tokens = words.map((w) => probePostings(postings, gramProbe(w)));
  if (tokens.length === 0 || tokens.some((t) => t.empty)) return;
  standingShare(words, tokens, words.map((w) => postings.label(w)), size);
}

/**
 * `scoreSynced` for a query holding standing words: their share taken from the kept one, the rest
 * added along its postings as `scoreSynced` adds it. Null when a word leaves every page to be
 * looked at (the plain scoring handles that).
 */
function scoreWithStanding(size: number, names: readonly string[], indexed: ReadonlyArray<IndexedPage | null>, q: QueryProbes, standing: readonly number[]): ListingScores | null {
  const { phrase, phraseLabel, tokens, tokenLabels: labels } = wordPostings(q);
  if (phrase?.empty || tokens.some((t) => t.empty)) return null;
  const isStanding = new Uint8Array(q.tokens.length);
  for (const i of standing) isStanding[i] = 1;
  const share = standingShare(
    standing.map((i) => q.tokens[i]),
    standing.map((i) => tokens[i]),
    standing.map((i) => labels[i]),
    size,
  );
  const scores = share.scores.slice();
  const titleMatch = share.titleMatch.slice();
  const text = share.text.slice();
  const mark = share.mark.slice();
  markAll(mark, postings.stem(q.phrase));
  markAll(mark, postings.textOnly());
  if (phrase) {
    markAll(mark, phrase.pages);
    addAlong(scores, text, phrase.pages, phrase.own, phrase.held, 20, false);
  }
  if (phraseLabel) {
    markAll(mark, phraseLabel.pages);
    addLabel(scores, titleMatch, phraseLabel.pages, 50);
  }
  tokens.forEach((t, i) => {
    if (isStanding[i] === 1) return;
    markAll(mark, t.pages);
    markAll(mark, labels[i].pages);
    addAlong(scores, text, t.pages, t.own, t.held, 1, true);
    addLabel(scores, titleMatch, labels[i].pages, 5);
  });
  const hits = new Uint32Array(size);
  let found = 0;
  const textFor: number[] = [];
  for (let j = 0; j < size; j++) {
    if (mark[j] === 0) {
      // A page none of the query's words reach scores nothing (its shares are all 0 there).
      continue;
    }
    found = settlePlace(j, names, indexed, q, scores, titleMatch, text, textFor, hits, found);
  }
  return { scores, titleMatch, hits: hits.subarray(0, found), textFor };
}

/**
 * The last step of a place's scoring once every word's share is in: a place only its page's text
 * can settle is handed to `textFor` with no score; the others get the title bonus and, scoring,
 * join the hits. Returns the hits' new count.
 */
function settlePlace(
  j: number,
  names: readonly string[],
  indexed: ReadonlyArray<IndexedPage | null>,
  q: QueryProbes,
  scores: Int32Array,
  titleMatch: Uint8Array,
  text: Uint8Array,
  textFor: number[],
  hits: Uint32Array,
  found: number,
): number {
  const page = indexed[j];
  if (!page || !page.grams.exact || text[j] === 1) {
    scores[j] = 0;
    titleMatch[j] = 0;
    if (page) textFor.push(j);
    return found;
  }
  if ((page.stem ??= pageStem(names[j])) === q.phrase) scores[j] += 200;
  if (scores[j] > 0) hits[found++] = j;
  return found;
}

function scoreSynced(size: number, names: readonly string[], indexed: ReadonlyArray<IndexedPage | null>, q: QueryProbes): ListingScores {
  const standing = q.tokens.flatMap((t, i) => (STANDING_WORDS.has(t) ? [i] : []));
  if (standing.length > 0) {
    const scored = scoreWithStanding(size, names, indexed, q, standing);
    if (scored) return scored;
  }
  const qp = queryPostings(q);
  const scores = new Int32Array(size);
  const titleMatch = new Uint8Array(size);
  // Thousands of places on a long novel: written into one array as large as the places looked at.
  const hits = new Uint32Array(qp.candidates ? qp.candidates.length : size);
  let found = 0;
  const textFor: number[] = [];
  const look = (j: number) => {
    const page = indexed[j];
    if (!page) return;
    const s = scoreFromPostings(page, names[j], j, q, qp, titleMatch);
    if (s < 0) textFor.push(j);
    else if (s > 0) {
      scores[j] = s;
      hits[found++] = j;
    }
  };
  const { candidates } = qp;
  if (!candidates) {
    for (let j = 0; j < size; j++) look(j);
    return { scores, titleMatch, hits: hits.subarray(0, found), textFor };
  }
  // Each word's share added along its postings, as scoreFromPostings adds it page by page: a
  // common word is on thousands of pages, each asked about every word otherwise.
  const text = new Uint8Array(size);
  if (qp.phrase) addAlong(scores, text, qp.phrase.pages, qp.phrase.own, qp.phrase.held, 20, false);
  addLabel(scores, titleMatch, qp.phraseLabelPages, 50);
  qp.tokens.forEach((t, i) => {
    addAlong(scores, text, t.pages, t.own, t.held, 1, true);
    addLabel(scores, titleMatch, qp.tokenLabelPages[i], 5);
  });
  for (let i = 0; i < candidates.length; i++) {
    const j = candidates[i];
    found = settlePlace(j, names, indexed, q, scores, titleMatch, text, textFor, hits, found);
  }
  return { scores, titleMatch, hits: hits.subarray(0, found), textFor };
}

/** A query's scores over a listing and the index entries they were made of, with the places only a page's text can settle. */
interface KeptScores {
  listed: readonly CatalogueEntry[];
  indexed: ReadonlyArray<IndexedPage | null>;
  scores: Int32Array;
  titleMatch: Uint8Array;
  text: Uint8Array;
}

// The scores of the last queries asked in each of the last novels searched (the chat's turns ask
// the same few on every turn), by query: a new listing that differs from the one scored in a few
// pages takes them over, scoring only those pages, where scoring afresh goes over every page a
// common word is on. Kept per novel, so that going to another novel and back finds them.
const keptScores = new Map<string, Map<string, KeptScores>>();
/** As many novels as the keyword index keeps in memory. */
const KEPT_SCORE_NOVELS = 3;
/** Past this many pages new or changed, or a differing run this long, a listing is scored afresh. */
const CARRY_LIMIT = 256;

/**
 * The scores of `listed` carried over from the last listing scored: the same pages at both ends,
 * the few between found by path, and every page whose index entry is not the one scored looked at
 * on its own, as `scoreIndexed` scores a page. null when the listings differ in more than that.
 */
function carriedScores(kept: KeptScores, listed: readonly CatalogueEntry[], names: readonly string[], indexed: ReadonlyArray<IndexedPage | null>, q: QueryProbes): KeptScores | null {
  const plan = carryPlan(kept.listed, kept.indexed, listed, indexed);
  if (plan === null) return null;
  const { head, tail, middle, looked } = plan;
  const n = listed.length;
  const m = kept.listed.length;
  const scores = new Int32Array(n);
  const titleMatch = new Uint8Array(n);
  const text = new Uint8Array(n);
  // Where the listings agree the places only shift: their scores are copied at once, and then the
  // pages whose index entry is not the one scored are looked at on their own.
  const copy = (from: number, to: number, at: number) => {
    scores.set(kept.scores.subarray(from, to), at);
    titleMatch.set(kept.titleMatch.subarray(from, to), at);
    text.set(kept.text.subarray(from, to), at);
  };
  copy(0, head, 0);
  copy(m - tail, m, n - tail);
  for (let k = 0; k < middle.length; k++) {
    const o = middle[k];
    if (o < 0) continue;
    scores[head + k] = kept.scores[o];
    titleMatch[head + k] = kept.titleMatch[o];
    text[head + k] = kept.text[o];
  }
  for (const j of looked) {
    scores[j] = 0;
    titleMatch[j] = 0;
    text[j] = 0;
    const page = indexed[j];
    if (!page) continue;
    const s = scoreIndexed(page, names[j], q);
    if (s === null) text[j] = 1;
    else {
      scores[j] = s.score;
      titleMatch[j] = s.titleMatch ? 1 : 0;
    }
  }
  return { listed, indexed, scores, titleMatch, text };
}

/** How the places of one listing and its index entries follow from another's. */
interface CarryPlan {
  from: readonly CatalogueEntry[];
  fromIndexed: ReadonlyArray<IndexedPage | null>;
  to: readonly CatalogueEntry[];
  toIndexed: ReadonlyArray<IndexedPage | null>;
  /** How many places agree at the start and at the end. */
  head: number;
  tail: number;
  /** The old place of each place between them whose page kept its index entry (-1: none). */
  middle: Int32Array;
  /** The places whose page is new or has another index entry, in listing order. */
  looked: number[];
}

// The queries of a turn carry their scores between the same two listings: the plan is made once.
let lastPlan: CarryPlan | null = null;

/** The same pages at both ends, the few between found by path; null when more than CARRY_LIMIT pages differ. */
function carryPlan(from: readonly CatalogueEntry[], fromIndexed: ReadonlyArray<IndexedPage | null>, to: readonly CatalogueEntry[], toIndexed: ReadonlyArray<IndexedPage | null>): CarryPlan | null {
  const p = lastPlan;
  if (p !== null && p.from === from && p.fromIndexed === fromIndexed && p.to === to && p.toIndexed === toIndexed) return p;
  const n = to.length;
  const m = from.length;
  const least = Math.min(n, m);
  let head = 0;
  while (head < least && (to[head] === from[head] || to[head].rel === from[head].rel)) head++;
  let tail = 0;
  while (tail < least - head && (to[n - 1 - tail] === from[m - 1 - tail] || to[n - 1 - tail].rel === from[m - 1 - tail].rel)) tail++;
  if (n - head - tail > CARRY_LIMIT || m - head - tail > CARRY_LIMIT) return null;
  const oldAt = new Map<string, number>();
  for (let o = head; o < m - tail; o++) oldAt.set(from[o].rel, o);
  const middle = new Int32Array(n - tail - head).fill(-1);
  const looked: number[] = [];
  for (let j = 0; j < head; j++) if (toIndexed[j] !== fromIndexed[j]) looked.push(j);
  for (let j = head; j < n - tail; j++) {
    const o = oldAt.get(to[j].rel);
    if (o !== undefined && toIndexed[j] === fromIndexed[o]) middle[j - head] = o;
    else looked.push(j);
  }
  for (let j = n - tail; j < n; j++) if (toIndexed[j] !== fromIndexed[j - n + m]) looked.push(j);
  if (looked.length > CARRY_LIMIT) return null;
  lastPlan = { from, fromIndexed, to, toIndexed, head, tail, middle, looked };
  return lastPlan;
}

/** Kept scores as a search uses them: copies of the arrays it adds the text-scored pages to, the hits and the text places in listing order. */
function scoresOf(kept: KeptScores): ListingScores {
  const { scores, text } = kept;
  let found = 0;
  for (let j = 0; j < scores.length; j++) if (scores[j] > 0) found++;
  const hits = new Uint32Array(found);
  const textFor: number[] = [];
  found = 0;
  for (let j = 0; j < scores.length; j++) {
    if (scores[j] > 0) hits[found++] = j;
    if (text[j] === 1) textFor.push(j);
  }
  return { scores: scores.slice(), titleMatch: kept.titleMatch.slice(), hits, textFor };
}

/** The scores kept for a novel, its novel made the most recently used. */
function scoresKept(project: string): Map<string, KeptScores> {
  return keepRecent(keptScores, project, keptScores.get(project) ?? new Map(), KEPT_SCORE_NOVELS);
}

/** Keeps a listing's scores from the postings for the query, least recently used let go first. */
function keepScores(kept: Map<string, KeptScores>, query: string, listed: readonly CatalogueEntry[], indexed: ReadonlyArray<IndexedPage | null>, scored: ListingScores): void {
  const text = new Uint8Array(listed.length);
  for (const j of scored.textFor) text[j] = 1;
  keepRecent(kept, query, { listed, indexed, scores: scored.scores.slice(), titleMatch: scored.titleMatch.slice(), text }, QUERY_MEMO_LIMIT);
}

/**
 * The places of the best `keep` hits (all of them when null) by falling score, equal scores in
 * listing order, as a stable sort of every hit would leave them. `places` is in listing order; the
 * best are kept as they go, so thousands of hits are never ordered or copied.
 */
export function bestPlaces(places: ArrayLike<number>, scores: ArrayLike<number>, keep: number | null): number[] {
  if (keep === null || places.length <= keep) return byScore(Array.from(places, (j) => ({ j, rawScore: scores[j] }))).map((h) => h.j);
  const kept: number[] = [];
  if (keep <= 0) return kept;
  for (let i = 0; i < places.length; i++) {
    const j = places[i];
    const s = scores[j];
    if (kept.length === keep && s <= scores[kept[keep - 1]]) continue;
    // After every kept place scoring as much: a later place loses a tie.
    let at = kept.length;
    while (at > 0 && scores[kept[at - 1]] < s) at--;
    kept.splice(at, 0, j);
    if (kept.length > keep) kept.pop();
  }
  return kept;
}

/** Two ascending lists of places as one. */
function mergePlaces(a: ArrayLike<number>, b: readonly number[]): ArrayLike<number> {
  if (b.length === 0) return a;
  if (a.length === 0) return b;
  const out: number[] = [];
  let i = 0;
  let k = 0;
  while (i < a.length || k < b.length) out.push(k >= b.length || (i < a.length && a[i] < b[k]) ? a[i++] : b[k++]);
  return out;
}

/**
 * A query's keyword hits over the catalogue's pages (or, without a catalogue, the knowledge
 * folder's), best first: the best `keep` of them, or all when null, and how many pages scored.
 */
async function keywordResults(project: string, query: string, tokens: string[], keep: number | null): Promise<QueryMemo> {
  watchChanges();
  const q = queryProbes(query, tokens);
  const { phrase } = q;
  let files: DirEntryInfo[];
  // By position in `files`: the index entry each page was scored on.
  let indexed: ReadonlyArray<IndexedPage | null> | null = null;
  const listed = await cataloguedPages(project);
  if (listed) {
    files = listingOf(project, listed);
    try {
      const pages = await keywordIndex(project, listed, keepIndexedText);
      indexed = indexedPages(listed, pages, keywordIndexVersion(project));
    } catch (err) {
      console.warn('[searchWiki] keyword index unavailable, reading the pages', err);
    }
  } else {
    try {
      files = markdownFiles(await listDirectory(`${project}/wiki`));
    } catch (err) {
      console.warn('[searchWiki] listing failed', err);
      return { indexed: null, textFor: [], texts: [], keep, total: 0, results: [] };
    }
  }
  if (keep !== null && holdsBackslash(files)) keep = null;
  const names = namesOf(files);
  const memoKey = `${project}\u0000${query}`;
  const known = queryMemo.get(memoKey);
  // The same index entries make the same scores: only the pages their text scores are compared.
  const standing = known !== undefined && known.indexed === indexed && (known.keep === null || (keep !== null && keep <= known.keep));

  // Pages the index settles are scored at once; the others are read and scored on their text.
  let scored: ListingScores | null = null;
  const score = (): ListingScores => {
    if (!indexed || !listed) return { scores: new Int32Array(files.length), titleMatch: new Uint8Array(files.length), hits: new Uint32Array(0), textFor: files.map((_, j) => j) };
    const novel = scoresKept(project);
    const kept = novel.get(query);
    if (kept && kept.listed === listed && kept.indexed === indexed) return scoresOf(kept);
    const carried = kept ? carriedScores(kept, listed, names, indexed, q) : null;
    if (carried) {
      keepRecent(novel, query, carried, QUERY_MEMO_LIMIT);
      return scoresOf(carried);
    }
    syncPostings(listed, names, indexed, shardInversions, true);
    const fresh = scoreSynced(files.length, names, indexed, q);
    keepScores(novel, query, listed, indexed, fresh);
    return fresh;
  };
  if (!standing) scored = score();
  const textFor = scored ? scored.textFor : indexed ? known!.textFor : files.map((_, j) => j);
  const texts: Array<PageFacts | null> = [];
  if (textFor.length > 0) {
    const read = await readPages(project, textFor.map((j) => files[j]));
    textFor.forEach((j, i) => {
      const content = read[i];
      texts.push(content === null ? null : factsFor(files[j].path, files[j].name, content));
    });
  }
  if (standing && sameFacts(known.texts, texts)) {
    // The memo's own hits: the caller copies those it gives a fused score.
    queryMemo.delete(memoKey);
    queryMemo.set(memoKey, known);
    return known;
  }
  scored ??= score();
  const { scores, titleMatch } = scored;
  const facts = new Map<number, PageFacts>();
  const textHits: number[] = [];
  textFor.forEach((j, i) => {
    const page = texts[i];
    if (!page) return;
    const s = scoreFacts(page, phrase, tokens);
    facts.set(j, page);
    if (s.score <= 0) return;
    scores[j] = s.score;
    titleMatch[j] = s.titleMatch ? 1 : 0;
    textHits.push(j);
  });
  const hits = mergePlaces(scored.hits, textHits);
  const anchorFrom = phrase ? [phrase, ...tokens] : tokens;
  const results = bestPlaces(hits, scores, keep).map((j): Scored => {
    const f = files[j];
    const page = facts.get(j) ?? null;
    const title = page ? page.title : indexed![j]!.title;
    return { path: f.path, title, titleMatch: titleMatch[j] === 1, score: 0, rawScore: scores[j], file: f, facts: page, anchorFrom };
  });
  const memo: QueryMemo = { indexed, textFor, texts, keep, total: hits.length, results };
  return keepRecent(queryMemo, memoKey, memo, QUERY_MEMO_LIMIT);
}

/**
 * The hits by falling score, equal scores in listing order (as a stable sort leaves them). A score
 * is a sum of a few whole amounts, so thousands of hits (a word on every page) share a few dozen
 * scores: they are grouped by score instead of compared with each other.
 */
export function byScore<T extends { rawScore: number }>(hits: readonly T[]): T[] {
  const groups = new Map<number, T[]>();
  for (const h of hits) {
    const group = groups.get(h.rawScore);
    if (group) group.push(h);
    else groups.set(h.rawScore, [h]);
  }
  const out: T[] = [];
  for (const score of [...groups.keys()].sort((a, b) => b - a)) for (const h of groups.get(score)!) out.push(h);
  return out;
}

/** The shown keyword hits with their snippets and images; the texts not yet at hand are read together. */
async function keywordHits(project: string, hits: Scored[], query: string): Promise<Map<Scored, SearchResult>> {
  const missing = hits.filter((h) => h.facts === null);
  if (missing.length > 0) {
    const texts = await readPages(project, missing.map((h) => h.file));
    missing.forEach((h, i) => {
      const text = texts[i];
      if (text !== null) h.facts = factsFor(h.file.path, h.file.name, text);
    });
  }
  const out = new Map<Scored, SearchResult>();
  for (const hit of hits) {
    const { rawScore: _raw, file: _file, facts, anchorFrom, ...r } = hit;
    // A page gone between scoring and showing keeps its title with an empty snippet.
    if (!facts) {
      out.set(hit, { ...r, snippet: '', images: [] });
      continue;
    }
    const anchor = anchorFrom.find((t) => holds(facts, t)) ?? query;
    out.set(hit, { ...r, snippet: snippetAround(facts.text, anchor), images: markdownImages(facts.text) });
  }
  return out;
}

export const VECTOR_FOLDERS = ['entities', 'concepts', 'sources', 'synthesis', 'comparisons', 'queries'];

function stem(path: string): string {
  const name = path.slice(path.lastIndexOf('/') + 1);
  return name.replace(/\.[^.]*$/, '');
}

export async function searchWiki(projectPath: string, query: string, options: SearchWikiOptions = {}): Promise<SearchResult[]> {
  const q = query.trim();
  if (!q) return [];
  const project = normalizePath(projectPath);
  const topK = options.topK ?? 20;
  const tokens = tokenizeQuery(q);
  const t0 = Date.now();
  const config = useWikiStore.getState().embeddingConfig as EmbeddingConfig;
  // A vector search fuses with every keyword rank; without one only the hits shown are kept.
  const vectorOn = options.includeVector !== false && isEmbeddingOn(config);
  const { results: keyword, total } = await keywordResults(project, q, tokens, vectorOn ? null : topK);
  const results: Array<SearchResult | Scored> = [...keyword];

  const vectorRank = new Map<string, number>();
  if (vectorOn) {
    try {
      const pages = await searchByEmbedding(project, q, config, 10);
      const stems = new Set(results.map((r) => stem(r.path)));
      for (const [i, page] of pages.entries()) {
        vectorRank.set(page.id, i + 1);
        if (stems.has(page.id)) continue;
        for (const folder of VECTOR_FOLDERS) {
          const path = `${project}/wiki/${folder}/${page.id}.md`;
          let content: string;
          try {
            content = await readFile(path);
          } catch {
            continue;
          }
          results.push({ path, title: wikiPageTitle(content, `${page.id}.md`), snippet: snippetAround(content, q), titleMatch: false, score: 0, images: markdownImages(content) });
          stems.add(page.id);
          break;
        }
      }
    } catch (err) {
      console.warn('[Vector Search] Skipped:', err);
      vectorRank.clear();
    }
  }

  let shown: Array<SearchResult | Scored>;
  if (results.length === keyword.length && vectorRank.size === 0 && keyword.every((r) => !r.path.includes('\\'))) {
    // Without vector pages a hit's fused score falls with its keyword rank alone (the paths are
    // distinct as they stand), so the fused order is the keyword order: only the shown hits are
    // scored, not the thousands a common word finds on a long novel.
    shown = keyword.slice(0, topK).map((r, i) => ({ ...r, score: 1 / (60 + i + 1) }));
  } else {
    const keywordRank = new Map(keyword.map((r, i) => [normalizePath(r.path), i + 1] as const));
    // Copies of the keyword hits: the memo keeps them as scored.
    for (let i = 0; i < keyword.length; i++) results[i] = { ...keyword[i] };
    for (const r of results) {
      const k = keywordRank.get(normalizePath(r.path));
      const v = vectorRank.size > 0 ? vectorRank.get(stem(r.path)) : undefined;
      r.score = (k ? 1 / (60 + k) : 0) + (v ? 1 / (60 + v) : 0);
    }
    results.sort((a, b) => b.score - a.score || a.path.localeCompare(b.path));
    shown = results.slice(0, topK);
  }
  const hits = await keywordHits(project, shown.filter((r): r is Scored => 'rawScore' in r), q);
  const top = shown.map((r) => ('rawScore' in r ? (hits.get(r) as SearchResult) : r));
  // Searches run on every turn and keystroke of the search view: the counts go to the debug log, never the writer's words.
  console.debug(`[searchWiki] ${total} keyword, ${vectorRank.size} vector, ${top.length} shown in ${Date.now() - t0}ms`);
  if (!options.rerank || top.length <= 1) return top;
  try {
    const candidates = top.map((r) => ({ ...r, id: normalizePath(r.path), source: r.titleMatch ? 'title_match' : 'wiki_search' }));
    return await rerankCandidates(q, candidates, { topK, purpose: options.rerankPurpose ?? '用于搜索结果展示和知识检索。' });
  } catch (err) {
    console.warn('[search] rerank failed, using fused order:', err);
    return top;
  }
}

/** While the page is up, each novel's keyword index is brought up to date in the background a
 * moment after it opens, so the first search of a session (the chat's first turn) finds it ready.
 * The answer stops following. */
export function warmSearchOfOpenNovel(): () => void {
  const stopOpen = followOpenNovel((project) => void warmTurnPostings(project).catch(() => undefined));
  // Once the novel is open, a page saved or the index's shards turned round leave the postings
  // behind the index: they are found again in the background, so the next send's searches find
  // the saved page indexed and every place where it stands instead of working them out first.
  const stopCatalogue = useCatalogueStore.subscribe((s, before) => {
    if (s.status !== 'ready' || before.status !== 'ready' || !s.data || !before.data || s.projectPath !== before.projectPath || !s.projectPath) return;
    if (knowledgeEntries(s.data) !== knowledgeEntries(before.data)) searchScope().rewarmLater(s.projectPath);
  });
  const stopInversions = followInversions((project) => {
    const open = useCatalogueStore.getState().projectPath;
    if (open && normalizePath(open) === project) searchScope().rewarmLater(open);
  });
  return () => {
    stopOpen();
    stopCatalogue();
    stopInversions();
    searchScope().cancelRewarm();
  };
}

/** Quiet time after the last save or round of inversions before the postings are found again. */
const REWARM_DELAY_MS = 400;

/**
 * What the keyword search keeps for the open novel beside its caches keyed by path: the standing
 * words' shares of the scores (sized to the novel's listing, useless to another) and the finding
 * again of the postings a change asked for. One per open novel, ended with it, so a share or a
 * waiting rewarm of the novel left never reaches the next one.
 */
export class SearchScope {
  /** The standing words' shares by their words, least recently made let go first. */
  readonly standingShares = new Map<string, StandingShare>();
  /** The rewarm waiting for quiet, if any. */
  rewarmTimer: ReturnType<typeof setTimeout> | null = null;
  /** The last rewarm started (settled when it and every one before it ended). */
  rewarming: Promise<void> = Promise.resolve();

  /** Finds the novel's postings again once the changes have been quiet for REWARM_DELAY_MS. */
  rewarmLater(project: string): void {
    this.cancelRewarm();
    this.rewarmTimer = setTimeout(() => {
      this.rewarmTimer = null;
      // One at a time: a later round waits for the one under way.
      this.rewarming = this.rewarming.then(() => warmTurnPostings(project)).catch(() => undefined);
    }, REWARM_DELAY_MS);
  }

  cancelRewarm(): void {
    if (this.rewarmTimer) clearTimeout(this.rewarmTimer);
    this.rewarmTimer = null;
  }

  dispose(): void {
    this.cancelRewarm();
    this.standingShares.clear();
  }
}

/** The open novel's search scope, made when a search first needs it. */
export const searchScope = projectState('keyword search', () => new SearchScope(), (scope) => scope.dispose());
