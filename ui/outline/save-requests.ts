// Save requests: the JSON block the outline agent ends a reply with, found however the model
// wrapped it, checked field by field (every refusal named in Chinese for the writer), and filled
// from the reply's own text when the model left the content out. Nothing here touches the disk.
import { stripModelReasoning } from '../llm/reasoning-text';
import { findBalancedObject, stripBlocks } from './protocol-blocks';
import { isRecord } from './protocols';

export type OutlineFileType =
  | 'outline'
  | 'volume-outline'
  | 'chapter-outline'
  | 'character'
  | 'setting'
  | 'foreshadowing'
  | 'organization'
  | 'quality-report';

export type OutlineWriteMode = 'create' | 'append' | 'replace' | 'patch';

export interface OutlineSaveRequest {
  targetFolder: string;
  fileName: string;
  fileType: OutlineFileType;
  writeMode: OutlineWriteMode;
  referencedSkills: string[];
  sourceIntent: string;
  content: string;
  htmlContent?: string;
  structuredData?: string;
}

export const DEFAULT_FOLDERS: Readonly<Record<OutlineFileType, string>> = {
  outline: '大纲',
  'volume-outline': '卷纲',
  'chapter-outline': '章纲',
  character: '人物小传',
  setting: '设定',
  foreshadowing: '伏笔',
  organization: '组织',
  'quality-report': '质量检查',
};

const FILE_TYPE_ALIASES: Readonly<Record<string, OutlineFileType>> = {
  大纲: 'outline',
  卷纲: 'volume-outline',
  章纲: 'chapter-outline',
  人物小传: 'character',
  人物: 'character',
  角色: 'character',
  设定: 'setting',
  伏笔: 'foreshadowing',
  组织: 'organization',
  势力: 'organization',
  质量检查: 'quality-report',
};

const WRITE_MODE_ALIASES: Readonly<Record<string, OutlineWriteMode>> = {
  overwrite: 'create',
  write: 'create',
  save: 'create',
  new: 'create',
  override: 'replace',
};

const WRITE_MODES: readonly OutlineWriteMode[] = ['create', 'append', 'replace', 'patch'];

export function outlineFileType(raw: string): OutlineFileType | null {
  const t = raw.trim();
  if (t in DEFAULT_FOLDERS) return t as OutlineFileType;
  return FILE_TYPE_ALIASES[t] ?? null;
}

export function outlineWriteMode(raw: string): OutlineWriteMode | null {
  const m = raw.trim().toLowerCase();
  if ((WRITE_MODES as readonly string[]).includes(m)) return m as OutlineWriteMode;
  return WRITE_MODE_ALIASES[m] ?? null;
}

const SAVE_KEY = 'outlineSaveRequest';

// --- finding the JSON --------------------------------------------------------------------------

interface Fence {
  tag: string;
  body: string;
  start: number;
  end: number;
}

const FENCE_RE = /```([^\n`]*)\n([\s\S]*?)```/g;

/** Closed code fences, in order: the tag (lower case, first word) and the text between the lines. */
export function codeFences(text: string): Fence[] {
  const out: Fence[] = [];
  for (const m of text.matchAll(FENCE_RE)) {
    out.push({ tag: m[1].trim().split(/\s+/)[0].toLowerCase(), body: m[2], start: m.index ?? 0, end: (m.index ?? 0) + m[0].length });
  }
  return out;
}

function balancedOrRest(text: string, from: number): string {
  const found = findBalancedObject(text, from);
  return found ? text.slice(found.start, found.end) : text.slice(from);
}

function candidates(reply: string): string[] {
  const out: string[] = [];
  for (const f of codeFences(reply)) if (f.tag === '' || f.tag === 'json') out.push(f.body);
  const lastFence = reply.lastIndexOf('```');
  if (lastFence >= 0) {
    // An unclosed fence at the end (the model stopped before closing it) still holds the block.
    const rest = reply.slice(lastFence + 3).replace(/^json\b/i, '');
    if (rest.includes(SAVE_KEY)) out.push(balancedOrRest(rest, 0));
  }
  const whole = reply.trim();
  if ((whole.startsWith('{') && whole.endsWith('}')) || whole.includes(SAVE_KEY)) out.push(whole);
  const key = reply.lastIndexOf(SAVE_KEY);
  if (key >= 0) {
    const brace = reply.lastIndexOf('{', key);
    if (brace >= 0) out.push(balancedOrRest(reply, brace));
  }
  return [...new Set(out.map((c) => c.trim()).filter((c) => c !== ''))];
}

function parseObject(text: string): Record<string, unknown> | null {
  try {
    const v: unknown = JSON.parse(text);
    return isRecord(v) ? v : null;
  } catch {
    return null;
  }
}

// --- checking one request ------------------------------------------------------------------------

const str = (v: unknown): string => (typeof v === 'string' ? v : '');
const isAbsolute = (p: string) => p.startsWith('/') || p.startsWith('\\') || /^[A-Za-z]:/.test(p);

function reduceAbsoluteFolder(folder: string): string {
  if (!isAbsolute(folder)) return folder;
  const m = /wiki\/outlines\//i.exec(folder);
  if (m) return folder.slice(m.index + m[0].length).replace(/\/+$/, '');
  const segments = folder.split('/').filter((s) => s !== '');
  return segments.length > 0 ? segments[segments.length - 1] : '';
}

/** The first rule a folder or file name breaks, or null. */
export function pathRuleError(value: string, label: '目标文件夹' | '文件名'): string | null {
  if (value.trim() === '') return `${label}不能为空。`;
  if (isAbsolute(value)) return `${label}不能使用绝对路径。`;
  if (value.split(/[\\/]/).some((s) => s === '..')) return `${label}不能包含上级目录。`;
  if (label === '文件名' && /[\\/]/.test(value)) return `${label}不能包含路径分隔符。`;
  return null;
}

function checkRequest(raw: unknown, n: number): { request: OutlineSaveRequest | null; errors: string[] } {
  if (!isRecord(raw)) return { request: null, errors: [`第 ${n} 个保存请求必须是对象。`] };
  const slashes = (s: string) => s.replace(/\\/g, '/');
  const targetFolder = reduceAbsoluteFolder(slashes(str(raw.targetFolder).trim()));
  const fileName = slashes(str(raw.fileName).trim());
  const typeText = str(raw.fileType).trim();
  const modeText = str(raw.writeMode).trim();
  const rawContent = str(raw.content).trim();
  const content = rawContent === '' ? '' : stripModelReasoning(rawContent).trim();
  const htmlContent = typeof raw.htmlContent === 'string' ? raw.htmlContent.trim() : undefined;

  const errors: string[] = [];
  const fields: Array<[string, string]> = [
    ['targetFolder', targetFolder],
    ['fileName', fileName],
    ['fileType', typeText],
    ['writeMode', modeText],
  ];
  for (const [field, value] of fields) if (value === '') errors.push(`第 ${n} 个保存请求缺少 ${field}。`);
  const folderError = pathRuleError(targetFolder, '目标文件夹');
  if (folderError) errors.push(folderError);
  const nameError = pathRuleError(fileName, '文件名');
  if (nameError) errors.push(nameError);
  if (fileName !== '' && !/\.md$/i.test(fileName)) errors.push('文件名必须是 Markdown 文件。');
  const fileType = outlineFileType(typeText);
  if (typeText !== '' && !fileType) errors.push(`不支持的大纲文件类型：${typeText}。`);
  const writeMode = outlineWriteMode(modeText);
  if (modeText !== '' && !writeMode) errors.push(`不支持的写入模式：${modeText}。`);
  if (rawContent !== '' && content === '') errors.push(`第 ${n} 个保存请求的 content 仅包含模型思考过程。`);
  if (errors.length > 0 || !fileType || !writeMode) return { request: null, errors };

  const request: OutlineSaveRequest = {
    targetFolder,
    fileName,
    fileType,
    writeMode,
    referencedSkills: Array.isArray(raw.referencedSkills) ? raw.referencedSkills.filter((s): s is string => typeof s === 'string') : [],
    sourceIntent: str(raw.sourceIntent).trim(),
    content,
  };
  if (htmlContent) request.htmlContent = htmlContent;
  if (typeof raw.structuredData === 'string' && raw.structuredData.trim() !== '') request.structuredData = raw.structuredData;
  return { request, errors };
}

// --- filling missing content ----------------------------------------------------------------------

/**
 * The reply as a reader sees it: the next-step block gone, JSON and HTML fences dropped, Markdown
 * fences unwrapped, fences of other languages kept, and bare fences unwrapped unless they hold the
 * save block itself.
 */
export function replyDisplayText(reply: string): string {
  const text = stripBlocks(reply, 'next_step');
  let out = '';
  let pos = 0;
  for (const f of codeFences(text)) {
    out += text.slice(pos, f.start);
    pos = f.end;
    if (f.tag === 'json' || f.tag === 'html') continue;
    if (f.tag === 'markdown' || f.tag === 'md') out += f.body;
    else if (f.tag === '') out += f.body.includes(SAVE_KEY) ? '' : f.body;
    else out += text.slice(f.start, f.end);
  }
  return (out + text.slice(pos)).replace(/\n{3,}/g, '\n\n').trim();
}

/** The text split at lines starting with "# ", each section with its heading. */
export function headingSections(text: string): string[] {
  const sections: string[] = [];
  let current: string[] | null = null;
  for (const line of text.split('\n')) {
    if (line.startsWith('# ')) {
      if (current) sections.push(current.join('\n').trim());
      current = [line];
    } else if (current) {
      current.push(line);
    }
  }
  if (current) sections.push(current.join('\n').trim());
  return sections;
}

const CHAPTER_CONTENT_MARKS = ['本章目标', '核心事件', '场景顺序', '章尾钩子', '章首钩子'];
const CHAPTER_NAME_MARKS = ['章纲', '细纲', '章节细纲', '章节计划', '本章目标', '核心事件', '场景顺序', '章尾钩子'];

export function looksLikeChapterOutline(fileName: string, content: string): boolean {
  const both = `${fileName}\n${content}`;
  return CHAPTER_CONTENT_MARKS.some((w) => content.includes(w)) && CHAPTER_NAME_MARKS.some((w) => both.includes(w));
}

/** The first non-empty "html" fence of a reply. */
export function firstHtmlFence(reply: string): string | undefined {
  return codeFences(reply).find((f) => f.tag === 'html' && f.body.trim() !== '')?.body.trim();
}

/**
 * Completes a request the way the volume and chapter data renderers do once they exist; until
 * then the request is kept as it is (Markdown only, no companion files).
 */
export type SaveRequestCompleter = (request: OutlineSaveRequest, reply: string) => OutlineSaveRequest;

export interface ParsedSaveRequests {
  requests: OutlineSaveRequest[];
  errors: string[];
}

export function parseOutlineSaveRequests(reply: string, complete?: SaveRequestCompleter): ParsedSaveRequests {
  const errors: string[] = [];
  const accepted: Array<{ request: OutlineSaveRequest; n: number }> = [];
  const seen = new Set<string>();
  for (const candidate of candidates(reply)) {
    const obj = parseObject(candidate);
    if (!obj) continue;
    const list: unknown[] = SAVE_KEY in obj ? [obj[SAVE_KEY]] : Array.isArray(obj.outlineSaveRequests) ? obj.outlineSaveRequests : [];
    if (list.length === 0) continue;
    // The same block is often found twice (inside its fence and as the text's last object).
    const key = JSON.stringify(list);
    if (seen.has(key)) continue;
    seen.add(key);
    list.forEach((raw, i) => {
      const checked = checkRequest(raw, i + 1);
      errors.push(...checked.errors);
      if (checked.request) accepted.push({ request: checked.request, n: i + 1 });
    });
  }
  if (accepted.length === 0) return { requests: [], errors };

  if (accepted.some((a) => a.request.content === '')) {
    const display = replyDisplayText(reply);
    if (accepted.length === 1) {
      if (accepted[0].request.content === '') accepted[0].request.content = display;
    } else {
      const sections = headingSections(display);
      if (sections.length >= accepted.length) {
        accepted.forEach((a, i) => {
          if (a.request.content === '') a.request.content = sections[i];
        });
      }
    }
  }

  const requests: OutlineSaveRequest[] = [];
  for (const { request, n } of accepted) {
    const finished = finishRequest(request, n, reply, complete);
    if (typeof finished === 'string') errors.push(finished);
    else requests.push(finished);
  }
  return { requests, errors };
}

/** The last checks of a request with its content in place: the request, or why it is refused. */
export function finishRequest(request: OutlineSaveRequest, n: number, reply: string, complete?: SaveRequestCompleter): OutlineSaveRequest | string {
  if (request.content.trim() === '') return `第 ${n} 个保存请求缺少 content，且无法从正文中提取。`;
  if (request.fileType === 'chapter-outline' && !looksLikeChapterOutline(request.fileName, request.content)) {
    return `第 ${n} 个保存请求「${request.fileName}」内容不像章纲（缺少本章目标/核心事件等），已拒绝写入。`;
  }
  let out = request;
  if (out.fileType === 'volume-outline' && !out.htmlContent) {
    const html = firstHtmlFence(reply);
    if (html) out = { ...out, htmlContent: html };
  }
  return complete ? complete(out, reply) : out;
}

export function describeSaveRequestErrors(errors: readonly string[]): string {
  const unique = [...new Set(errors)];
  if (unique.length === 0) return '';
  const shown = unique.slice(0, 4).join('；');
  const more = unique.length > 4 ? `；另有 ${unique.length - 4} 项未列出` : '';
  return (
    `保存请求解析失败：${shown}${more}。` +
    '请让 AI 重新输出 outlineSaveRequest，必须包含 targetFolder、fileName、fileType、writeMode、referencedSkills、sourceIntent、content。' +
    '当前内容不会写入文件。'
  );
}
