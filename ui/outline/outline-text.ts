// A reply turned into an outline file when the model gave no save block (or the writer pressed
// "保存为大纲"): the reply cleaned into outline Markdown, judged saveable or not, given a title, a
// kind, a folder and a file name, and wrapped as one save request.
import { parseFrontmatter } from '../lib/frontmatter';
import { chapterOutlineFileName } from './protocols';
import { stripProtocolBlocksForDisplay } from './next-step';
import {
  DEFAULT_FOLDERS,
  finishRequest,
  replyDisplayText,
  type OutlineFileType,
  type OutlineSaveRequest,
  type SaveRequestCompleter,
} from './save-requests';

// --- cleaning a reply into outline text -------------------------------------------------------

const OUTLINE_HEADING_START =
  /^(?:第[\d一二三四五六七八九十百千零两〇]+[章卷节部编]|总纲|卷纲|章纲|大纲|细纲|故事背景|世界观|核心设定|主要人物|核心主角|人物设定|角色设定|势力分布|修炼体系|能力体系|金手指|伏笔|背景设定)/;
const SECTION_WORDS =
  /^(?:核心主角|核心配角|主要人物|次要人物|反派|主角团|世界观|修炼体系|能力体系|金手指|势力分布|伏笔|大纲|总纲|卷纲|章纲|分卷大纲|章节细纲|故事背景|核心设定|主要设定|分卷)/;
const LIST_MARK = /^\s*(?:[-*+]\s|\d+[.)]\s|>)/;
const KEY_VALUE = /^([^:：#\s>*`|-][^:：]{0,11})\s*[:：]\s*(.*)$/;

const isHeading = (line: string) => /^#{1,6}\s/.test(line);
const isFence = (line: string) => line.trimStart().startsWith('```');
const charCount = (s: string) => Array.from(s).length;

function keyValue(line: string): { key: string; value: string } | null {
  const t = line.trim();
  if (t === '' || isHeading(t) || LIST_MARK.test(t) || isFence(t)) return null;
  const m = KEY_VALUE.exec(t);
  if (!m) return null;
  const key = m[1].trim();
  if (key === '' || charCount(key) > 12) return null;
  return { key, value: m[2].trim() };
}

function headingLike(t: string): boolean {
  const n = charCount(t);
  return n >= 2 && n <= 50 && !LIST_MARK.test(t) && !/[:：]/.test(t) && !isFence(t) && !isHeading(t);
}

/** How a trimmed line is made a heading: "#", "##", "name" (a "###" when the next non-empty line is
 * a "key：value" line) or not at all. */
function promotion(t: string): '#' | '##' | 'name' | null {
  if (!headingLike(t)) return null;
  if (/^[一二三四五六七八九十百]+、/.test(t)) return '#';
  if (((/^[（(][一二三四五六七八九十]+[）)]/.test(t) || /^\d+、/.test(t)) && charCount(t) < 30) || SECTION_WORDS.test(t)) return '##';
  const nameLike = charCount(t) < 30 && !/[。，]$/.test(t) && (/[（(]/.test(t) || /^[\u4e00-\u9fff]{2,6}$/.test(t));
  return nameLike ? 'name' : null;
}

/** Whether cleaning `line` depends on the lines after it (a name that may head the fields below). */
export function promotionLooksAhead(line: string): boolean {
  return promotion(line.trim()) === 'name';
}

/** A line from which a cleaned reply starts: what comes before the first one is preamble. */
export function isOutlineStartLine(line: string): boolean {
  const t = line.trim();
  return isHeading(t) || OUTLINE_HEADING_START.test(t);
}

function promote(lines: string[]): string[] {
  const out: string[] = [];
  for (let i = 0; i < lines.length; i++) {
    const line = lines[i];
    const t = line.trim();
    const how = promotion(t);
    if (how === '#' || how === '##') {
      out.push(`${how} ${t}`);
      continue;
    }
    if (how === 'name') {
      let next = i + 1;
      while (next < lines.length && lines[next].trim() === '') next++;
      if (next < lines.length && keyValue(lines[next])) {
        out.push(`### ${t}`);
        continue;
      }
    }
    out.push(line);
  }
  return out;
}

/** A reply as outline Markdown: protocol blocks, fences and escapes gone, preamble dropped,
 * heading-like lines made headings and "key：value" lines bold list items. */
export function cleanOutlineText(reply: string): string {
  let text = replyDisplayText(stripProtocolBlocksForDisplay(reply));
  text = text
    .replace(/^(\s*)\\([#\-*+>]|\d+\.)/gm, '$1$2')
    .replace(/\\([*_`[\]])/g, '$1');
  let lines = text.split('\n');
  const first = lines.findIndex(isOutlineStartLine);
  if (first > 0) lines = lines.slice(first);
  lines = promote(lines).map((line) => {
    const kv = keyValue(line);
    return kv ? `- **${kv.key}：**${kv.value}` : line;
  });
  return lines.join('\n').trim();
}

const SAVEABLE_WORDS = ['章纲', '卷纲', '总纲', '细纲', '分卷大纲', '人物小传'];

export function looksLikeSaveableOutline(text: string): boolean {
  if (text.startsWith('# ') && charCount(text) >= 80) {
    const head = text.slice(0, 400);
    if (SAVEABLE_WORDS.some((w) => head.includes(w)) || /^[#\s]*角色-/m.test(head)) return true;
  }
  if (charCount(text) < 200 || !/第\s*\d{1,4}\s*章/.test(text)) return false;
  return /本章目标[\s\S]{0,200}?核心事件/.test(text) || /核心事件[\s\S]{0,400}?场景顺序/.test(text);
}

// --- kind, title, classification and file name ------------------------------------------------------

type ContentKind = 'chapter' | 'volume' | 'character' | 'foreshadowing' | 'organization' | 'setting' | 'outline';

const KIND_LABELS: Readonly<Record<ContentKind, string>> = {
  chapter: '章纲',
  volume: '卷纲',
  character: '人物设定',
  setting: '设定',
  foreshadowing: '伏笔',
  organization: '组织势力',
  outline: '大纲',
};

const has = (text: string, words: readonly string[]) => words.some((w) => text.includes(w));
const CHAPTER_NUMBER = /第\s*(\d{1,4})\s*章/;
const VOLUME_NUMBER = /第\s*([\d一二三四五六七八九十百千零两〇]+)\s*卷/;

function contentKind(content: string): ContentKind {
  const head = content.slice(0, 2000);
  if (CHAPTER_NUMBER.test(head)) return 'chapter';
  if (VOLUME_NUMBER.test(head)) return 'volume';
  if (has(head, ['人物小传', '角色小传', '人物设定', '角色设定']) && has(head, ['姓名', '身份', '性格', '外貌'])) return 'character';
  if (has(head, ['伏笔', '线索', '回收'])) return 'foreshadowing';
  if (has(head, ['组织', '势力', '阵营', '门派', '家族'])) return 'organization';
  if (has(head, ['世界观', '修炼体系', '能力体系', '金手指', '核心设定', '主要设定'])) return 'setting';
  return 'outline';
}

const nonEmptyLines = (text: string) => text.split('\n').map((l) => l.trim()).filter((l) => l !== '');
const withoutHeadingMarks = (line: string) => line.replace(/^#+\s*/, '').trim();

function fieldValue(content: string, keys: readonly string[]): string {
  const re = new RegExp(`(?:${keys.join('|')})\\s*(?:\\*\\*)?\\s*[:：]\\s*(?:\\*\\*)?\\s*([^\\n，。,；;]+)`);
  const m = re.exec(content);
  return m ? m[1].replace(/\*+/g, '').trim() : '';
}

function numberedTitle(content: string, re: RegExp, unit: '章' | '卷'): string {
  const line = content.split('\n').find((l) => re.test(l)) ?? '';
  const m = re.exec(line);
  if (!m) return '';
  const rest = withoutHeadingMarks(line.slice((m.index ?? 0) + m[0].length)).replace(/^[\s:：、\-—·.]+/, '').trim();
  return rest ? `第${m[1]}${unit} ${rest}` : `第${m[1]}${unit}`;
}

const ROLE_WORDS = ['男主', '女主', '男配', '女配', '反派', '主角', '配角'];

function characterTitle(content: string): string {
  const named = fieldValue(content, ['姓名', '名字', '角色名', '人物名']);
  if (named) return named;
  for (const raw of nonEmptyLines(content).slice(0, 10)) {
    const line = withoutHeadingMarks(raw).replace(/^[-*+]\s+/, '').replace(/\*+/g, '').trim();
    const n = charCount(line);
    if (n === 0 || n > 20) continue;
    if (/^(?:姓名|名字|角色名|人物名)\s*[:：]/.test(line)) return line;
    if (n <= 15 && ROLE_WORDS.some((w) => line.startsWith(w))) return line;
    if (/^[\u4e00-\u9fff]{2,4}$/.test(line) && !/[的与和之是在有为]/.test(line)) return line;
  }
  return '';
}

const GENERIC_TITLES = new Set(['总纲', '大纲', '全书大纲', '故事大纲', '整体大纲']);

function generalTitle(content: string): string {
  const work = fieldValue(content, ['作品名称', '作品名', '书名', '小说名']);
  if (work) return work;
  const lines = nonEmptyLines(content);
  for (const line of lines.slice(0, 5)) {
    const m = /^#\s+(.+)$/.exec(line);
    if (m && charCount(m[1].trim()) >= 2 && charCount(m[1].trim()) <= 30) return m[1].trim();
  }
  for (const line of lines.slice(0, 10)) {
    const m = /^##\s+(.+)$/.exec(line);
    const t = m?.[1].trim() ?? '';
    if (m && charCount(t) >= 2 && charCount(t) <= 25 && !GENERIC_TITLES.has(t)) return t;
  }
  for (const line of lines.slice(0, 10)) {
    const t = withoutHeadingMarks(line);
    const n = charCount(t);
    if (n >= 2 && n <= 30 && !LIST_MARK.test(t) && !/^[:：]/.test(t) && !/[，。；？！、]$/.test(t)) return t;
  }
  return '';
}

export function localDate(now: Date): string {
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${now.getFullYear()}-${pad(now.getMonth() + 1)}-${pad(now.getDate())}`;
}

/** The title of an outline text: its own first heading, else one read from its kind, else a dated
 * fallback; cleaned of characters a file name cannot hold and cut to 24 characters. */
export function outlineTitle(content: string, now: Date = new Date()): string {
  let title = '';
  for (const line of nonEmptyLines(content).slice(0, 15)) {
    const m = /^#\s+(.+)$/.exec(line);
    if (m && charCount(m[1].trim()) <= 50) {
      title = m[1].trim();
      break;
    }
  }
  if (!title) {
    const kind = contentKind(content);
    if (kind === 'chapter') title = numberedTitle(content, CHAPTER_NUMBER, '章');
    else if (kind === 'volume') title = numberedTitle(content, VOLUME_NUMBER, '卷');
    else if (kind === 'character') title = characterTitle(content);
    else title = generalTitle(content);
    if (!title) title = `AI大纲-${KIND_LABELS[kind]}-${localDate(now)}`;
  }
  const cleaned = Array.from(title.replace(/[\\/:*?<>|#"`]/g, '').replace(/\s+/g, ' ').trim()).slice(0, 24).join('').trim();
  return cleaned || `AI大纲-${localDate(now)}`;
}

export interface OutlineClassification {
  fileType: OutlineFileType;
  targetFolder: string;
  fileName: string;
}

export interface ClassifyInput {
  title: string;
  content: string;
  sourceHint?: string;
  referencedSkills?: readonly string[];
  explicitType?: OutlineFileType | null;
}

const CHAPTER_WORDS = ['章纲', '细纲', '章节细纲', '章节大纲'];
const VOLUME_WORDS = ['卷纲', '分卷大纲'];

/** Chapter against volume markers in a text, or null when it names neither. */
function chapterOrVolume(text: string): OutlineFileType | null {
  const chapter = has(text, ['章纲', '细纲']) || /第\d{1,4}章/.test(text);
  const volume = has(text, VOLUME_WORDS) || /第[\d一二三四五六七八九十百千零两〇]+卷/.test(text);
  if (chapter && !volume) return 'chapter-outline';
  if (volume && !chapter) return 'volume-outline';
  if (!chapter) return null;
  const chapterWords = has(text, CHAPTER_WORDS);
  const volumeWords = has(text, VOLUME_WORDS);
  if (chapterWords && !volumeWords) return 'chapter-outline';
  if (volumeWords && !chapterWords) return 'volume-outline';
  return chapterWords ? 'chapter-outline' : 'volume-outline';
}

function fromSkills(skills: readonly string[]): OutlineFileType | null {
  const rules: Array<[string, OutlineFileType]> = [
    ['ZhanggangSkill/', 'chapter-outline'],
    ['JueseSkill/', 'character'],
    ['faction-system', 'organization'],
    ['foreshadowing', 'foreshadowing'],
    ['SheDingSkill/', 'setting'],
    ['DagangSkill/', 'outline'],
  ];
  for (const [mark, type] of rules) if (skills.some((s) => s.includes(mark))) return type;
  return null;
}

function fromHint(hint: string): OutlineFileType | null {
  const byMarkers = chapterOrVolume(hint);
  if (byMarkers) return byMarkers;
  if (has(hint, ['人物小传', '角色小传'])) return 'character';
  if (hint.includes('伏笔')) return 'foreshadowing';
  if (has(hint, ['组织势力', '势力设定'])) return 'organization';
  if (has(hint, ['力量体系', '能力体系', '金手指', '世界观', '背景设定', '地理设定'])) return 'setting';
  if (hint.includes('质量检查')) return 'quality-report';
  if (has(hint, ['故事大纲', '总纲'])) return 'outline';
  return null;
}

function fromText(text: string): OutlineFileType {
  if (has(text, CHAPTER_WORDS)) return 'chapter-outline';
  if (/^#+.*(?:卷纲|分卷大纲)/m.test(text) || /第[\d一二三四五六七八九十百千零两〇]+卷[\s\S]*?(?:卷纲|大纲)/.test(text)) return 'volume-outline';
  if (/第\s*\d+\s*章/.test(text)) return 'chapter-outline';
  if (/第[\d一二三四五六七八九十百千零两〇]+卷/.test(text)) return 'volume-outline';
  if (has(text, ['人物小传', '角色小传', '男主', '女主', '男配', '女配', '反派', '角色定位'])) return 'character';
  if (has(text, ['伏笔', '线索', '回收'])) return 'foreshadowing';
  if (has(text, ['组织', '势力', '阵营', '门派', '家族'])) return 'organization';
  if (has(text, ['世界观', '设定', '力量体系', '金手指', '地图', '规则'])) return 'setting';
  if (has(text, ['质量检查', '检查报告', '问题清单'])) return 'quality-report';
  return 'outline';
}

function cleanFileStem(title: string): string {
  return title
    .replace(/^#+/, '')
    .trim()
    .replace(/[\\/:*?<>|"]/g, '-')
    .replace(/\s+/g, '')
    .replace(/-+/g, '-')
    .replace(/^-+|-+$/g, '');
}

function chapterFileName(title: string, content: string): string | null {
  for (const text of [title, content]) {
    const m = /第\s*(\d{1,4})\s*章[ \t:：、\-—·]*([^\n]*)/.exec(text);
    if (m) return chapterOutlineFileName(Number(m[1]), withoutHeadingMarks(m[2]).replace(/[#*`]/g, ''));
  }
  return null;
}

export function classifyOutlineContent(input: ClassifyInput): OutlineClassification {
  const firstHeading = /^#\s+(.+)$/m.exec(input.content)?.[1] ?? '';
  const fileType =
    input.explicitType ??
    fromSkills(input.referencedSkills ?? []) ??
    chapterOrVolume(`${input.title}\n${firstHeading}`) ??
    fromHint(input.sourceHint ?? '') ??
    fromText(`${input.title}\n${input.content}`);
  let fileName: string;
  const chapterName = fileType === 'chapter-outline' ? chapterFileName(input.title, input.content) : null;
  if (chapterName) {
    fileName = chapterName;
  } else {
    let stem = cleanFileStem(input.title) || '大纲';
    if (fileType === 'character' && !stem.startsWith('角色-')) stem = `角色-${stem}`;
    fileName = `${stem}.md`;
  }
  return { fileType, targetFolder: DEFAULT_FOLDERS[fileType], fileName };
}

export interface OutlineDraft {
  title: string;
  content: string;
}

export interface BuiltSaveRequest {
  draft: OutlineDraft;
  classification: OutlineClassification;
  /** The request, or null with the reason when the final checks refuse it. */
  request: OutlineSaveRequest | null;
  error?: string;
}

export interface BuildFromTextInput {
  content: string;
  sourceIntent: string;
  sourceHint?: string;
  now?: Date;
  complete?: SaveRequestCompleter;
}

export function buildSaveRequestFromText(input: BuildFromTextInput): BuiltSaveRequest | null {
  const cleaned = cleanOutlineText(input.content);
  const body = parseFrontmatter(cleaned).body.trim();
  if (!body) return null;
  const title = outlineTitle(body, input.now);
  const classification = classifyOutlineContent({ title, content: body, sourceHint: input.sourceHint });
  const lines = body.split('\n');
  // The file's own "# {name}" heading replaces the body's opening heading, never a later one.
  const rest = isHeading(lines[0]) ? lines.slice(1).join('\n').trim() : body;
  const stem = classification.fileName.replace(/\.md$/i, '');
  const content = `# ${stem}\n\n${rest || body}`;
  const request: OutlineSaveRequest = {
    targetFolder: classification.targetFolder,
    fileName: classification.fileName,
    fileType: classification.fileType,
    writeMode: 'create',
    referencedSkills: [],
    sourceIntent: input.sourceIntent,
    content,
  };
  const finished = finishRequest(request, 1, input.content, input.complete);
  const draft = { title, content: body };
  if (typeof finished === 'string') return { draft, classification, request: null, error: finished };
  return { draft, classification, request: finished };
}
