// What the page reads off one Markdown page for its lists: the front-matter lines the chapter tree
// shows (title, number, status, tags), the knowledge facts (type, aliases, sources), the outgoing
// links and relation lines, what the graphs take besides (related, outline type, snapshot, the
// historical mark), and the character count. The back end's catalogue computes the same
// facts for every page of a novel; these functions stay the one definition it must agree with.
import { JSON_SCHEMA, load as loadYaml } from 'js-yaml';
import { countChapterWords } from './chapter-words';
import { frontBlock, readLineField } from './wiki-page/frontmatter';
import { parseRelationLine, wikiLinkTargets } from './wiki-page/links';
import { readFrontmatterList } from './wiki-page/lists';

export interface FrontLines {
  block: string | null;
  title?: string;
  chapterNumber?: number;
  tags: string[];
  origin?: string;
  chapterStatus?: string;
}

/** A quoted title is a YAML string; older pages wrote unescaped or unquoted ones, read as they stand. */
export function readTitle(value: string): string {
  if (/^["']/.test(value)) {
    try {
      const parsed = loadYaml(value, { schema: JSON_SCHEMA });
      if (typeof parsed === 'string') return parsed.trim();
    } catch {
      // Not valid YAML: an older page with a hand-written title; strip the quotes below.
    }
  }
  return value.replace(/^(["'])(.*)\1$/, '$2').trim();
}

/** The chapter tree's front-matter lines, read line by line so a page with broken YAML still lists. */
export function frontLines(text: string): FrontLines {
  const m = /^---\r?\n([\s\S]*?)\r?\n---(?:\r?\n|$)/.exec(text);
  const out: FrontLines = { block: m ? m[1] : null, tags: [] };
  if (!m) return out;
  for (const line of m[1].split(/\r?\n/)) {
    const kv = /^([A-Za-z_]+):\s*(.*)$/.exec(line);
    if (!kv) continue;
    const [, key, raw] = kv;
    const value = raw.trim();
    if (key === 'title') out.title = readTitle(value);
    else if (key === 'chapter_number') {
      const n = Number(value.replace(/^["']|["']$/g, ''));
      if (Number.isInteger(n) && n > 0) out.chapterNumber = n;
    } else if (key === 'tags') {
      const list = /^\[(.*)\]$/.exec(value);
      if (list) out.tags = list[1].split(',').map((t) => t.trim().replace(/^["']|["']$/g, '')).filter(Boolean);
    } else if (key === 'origin') out.origin = value;
    else if (key === 'chapter_status') out.chapterStatus = value;
  }
  return out;
}

/** A file's stem with hyphens as blanks: the title of a page that names none. */
export function nameTitle(path: string): string {
  return (path.split('/').pop() ?? path).replace(/\.md$/i, '').replace(/-/g, ' ');
}

/** Front-matter title, else the first level-1 heading, else the file's stem. */
export function pageTitle(path: string, text: string, fm: FrontLines = frontLines(text)): string {
  const heading = /^# (.+)$/m.exec(text);
  return fm.title || (heading ? heading[1].trim() : '') || nameTitle(path);
}

/** The relation lines of the page's body (the front matter is not body), in order. */
export function relationLines(text: string): Array<[string, string]> {
  const b = frontBlock(text);
  const body = b ? text.slice(b.end + 4) : text;
  const out: Array<[string, string]> = [];
  for (const line of body.split('\n')) {
    const r = parseRelationLine(line);
    if (r) out.push([r.relation, r.target]);
  }
  return out;
}

export interface PageFacts {
  chars: number;
  title: string;
  chapterNumber: number | null;
  chapterStatus: string | null;
  type: string | null;
  tags: string[];
  aliases: string[];
  sources: string[];
  links: string[];
  relations: Array<[string, string]>;
  /** The front matter's `related` list, as written ("[[页]]" or a bare name). */
  related: string[];
  /** `outline_type` of the front matter (what marks an outline page that names no type). */
  outlineType: string | null;
  /** The first of `snapshot`, `snapshot_id`, `snapshotId` in the front matter. */
  snapshot: string | null;
  /** `is_historical` as written; a page marked "true" is left out of retrieval. */
  historical: string | null;
}

/** Every fact the lists of the page take from one file, from the text `read_file` answers. */
export function pageFacts(path: string, text: string): PageFacts {
  const fm = frontLines(text);
  return {
    chars: countChapterWords(text),
    title: pageTitle(path, text, fm),
    chapterNumber: fm.chapterNumber ?? null,
    chapterStatus: fm.chapterStatus ?? null,
    type: readLineField(text, 'type', true) ?? null,
    tags: readFrontmatterList(text, 'tags'),
    aliases: readFrontmatterList(text, 'aliases'),
    sources: readFrontmatterList(text, 'sources'),
    links: wikiLinkTargets(text),
    relations: relationLines(text),
    related: readFrontmatterList(text, 'related'),
    outlineType: readLineField(text, 'outline_type', true) ?? null,
    snapshot: readLineField(text, 'snapshot', true) ?? readLineField(text, 'snapshot_id', true) ?? readLineField(text, 'snapshotId', true) ?? null,
    historical: readLineField(text, 'is_historical', true) ?? null,
  };
}
