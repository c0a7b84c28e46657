// The tools that read the project for a model: chapters, outlines, memory, simulations, past
// conversations, chapter search and the folder listings.
import { parseFrontmatter } from '../lib/frontmatter';
import { listChapterFiles } from '../project/chapter-naming';
import { listDirectory, type DirEntryInfo } from '../project/fs';
import {
  confinePath,
  isSafeEntryName,
  EntryIndex,
  resolveProjectEntry,
  stripMd,
  trimmedText,
  type TextReader,
} from './resolve-entry';
import type { AgentToolOptions, ConversationRecord, ProjectFolders } from './tool-options';
import type { AgentTool } from './tool-registry';

const nameOrder = new Intl.Collator('zh-Hans-CN', { numeric: true });

const SEARCH_HIT_LIMIT = 10;
const SNAPSHOT_LIMIT = 8;
const OUTLINE_DEPTH = 5;
const FRONT_MATTER_WINDOW = 8192;

function mdFilesBelow(entries: DirEntryInfo[], out: DirEntryInfo[] = []): DirEntryInfo[] {
  for (const e of entries) {
    if (e.is_dir) mdFilesBelow(e.children ?? [], out);
    else if (/\.md$/i.test(e.name)) out.push(e);
  }
  return out;
}

const MEMORY_FILES: Array<{ file: string; label: string; patterns: RegExp[] }> = [
  { file: 'character-states.md', label: '人物状态记忆', patterns: [/人物状态/, /角色状态/, /character[-_\s]?states?/i] },
  { file: 'foreshadowing-tracker.md', label: '伏笔追踪记忆', patterns: [/伏笔/, /线索/, /foreshadow/i] },
  { file: 'character-cognition.md', label: '人物认知记忆', patterns: [/人物认知/, /角色认知/, /认知状态/, /cognition/i] },
  { file: 'timeline.md', label: '时间线记忆', patterns: [/时间线/, /timeline/i] },
  { file: 'canon-facts.md', label: '事实设定记忆', patterns: [/事实/, /设定/, /canon/i] },
  { file: 'conflicts.md', label: '冲突记忆', patterns: [/冲突/, /矛盾/, /conflicts?/i] },
  { file: 'chapter-snapshots.md', label: '章节快照记忆', patterns: [/章节快照/, /章节摘要/, /chapter[-_\s]?snapshots?/i] },
];

async function structuredMemory(folder: string, name: string, read: TextReader): Promise<string | null> {
  const parts: string[] = [];
  for (const m of MEMORY_FILES) {
    if (!m.patterns.some((re) => re.test(name))) continue;
    try {
      const text = await read(`${folder}/${m.file}`);
      if (text.trim()) parts.push(`## ${m.label}\n\n${text}`);
    } catch {
      // A structured file not yet written is simply not part of the answer.
    }
  }
  if (parts.length === 0) return null;
  return `已读取记忆条目「${name}」对应的结构化记忆：\n\n${parts.join('\n\n---\n\n')}`;
}

async function outlineSnapshots(outlineFolder: string, read: TextReader): Promise<string | null> {
  const m = /^(.*)\/(?:wiki|KZ)\/outlines$/i.exec(outlineFolder);
  if (!m) return null;
  let entries: DirEntryInfo[];
  try {
    entries = await listDirectory(`${m[1]}/.novel/snapshots`, { maxDepth: 1 });
  } catch {
    return null;
  }
  const snapshots = entries
    .map((e) => ({ e, n: /^outline-(\d+)\.snapshot\.md$/i.exec(e.name) }))
    .filter((x) => !x.e.is_dir && x.n)
    .sort((a, b) => Number(a.n![1]) - Number(b.n![1]))
    .slice(0, SNAPSHOT_LIMIT);
  const sections: string[] = [];
  for (const { e } of snapshots) {
    try {
      const text = await read(e.path);
      if (text.trim()) sections.push(`## ${e.name}\n\n${text}`);
    } catch {
      // An unreadable snapshot is left out; the others still answer.
    }
  }
  if (sections.length === 0) return null;
  return ['未找到 wiki/outlines 下的独立大纲文件，已读取大纲快照：', '', ...sections].join('\n');
}

function transcript(c: ConversationRecord): string {
  return c.messages.map((m) => `${m.role === 'user' ? '[用户]' : '[AI]'}: ${m.content}`).join('\n\n');
}

function collapse(text: string): string {
  return text.replace(/\s+/g, ' ');
}

function hitSnippet(content: string, lowerContent: string, keyword: string): string {
  const at = lowerContent.indexOf(keyword);
  const start = Math.max(0, at - 80);
  const end = Math.min(content.length, at + keyword.length + 80);
  return `${start > 0 ? '...' : ''}${collapse(content.slice(start, end))}${end < content.length ? '...' : ''}`;
}

function nameOnlySnippet(content: string): string {
  const text = collapse(content);
  if (!text.trim()) return '（章节内容为空）';
  return text.length > 160 ? `${text.slice(0, 160)}...` : text;
}

export async function searchChapters(folder: string, rawKeyword: unknown, read: TextReader): Promise<string> {
  const keyword = trimmedText(rawKeyword);
  if (!keyword) return '错误：缺少搜索关键词，无法搜索章节。';
  let entries: DirEntryInfo[];
  try {
    entries = await listDirectory(folder, { maxDepth: 1 });
  } catch {
    return '错误：无法搜索章节目录，请确认章节库存在。';
  }
  const files = entries.filter((e) => !e.is_dir && /\.md$/i.test(e.name)).sort((a, b) => nameOrder.compare(a.name, b.name));
  const needle = keyword.toLowerCase();
  // A keyword without cased letters (most Chinese words) is found in the text as it stands.
  const caseless = needle === keyword.toUpperCase();
  const hits: string[] = [];
  let failed = 0;
  let searched = 0;
  for (const f of files) {
    if (hits.length >= SEARCH_HIT_LIMIT) break;
    let content: string;
    try {
      content = await read(f.path);
    } catch {
      failed++;
      continue;
    }
    searched++;
    const name = stripMd(f.name);
    const lower = caseless ? content : content.toLowerCase();
    const inBody = lower.includes(needle);
    if (!inBody && !name.toLowerCase().includes(needle)) continue;
    const snippet = inBody ? hitSnippet(content, lower, needle) : nameOnlySnippet(content);
    hits.push(`${hits.length + 1}. ${name}\n路径：${f.path}\n命中位置：${inBody ? '正文' : '文件名'}\n命中片段：${snippet}`);
  }
  const failedLine = failed > 0 ? `另有 ${failed} 个章节读取失败，未纳入搜索。` : '';
  if (hits.length === 0) {
    return [`未找到匹配章节：${keyword}`, `已搜索 ${searched} 个章节文件。`, failedLine].filter(Boolean).join('\n');
  }
  return [
    `搜索章节内容中匹配「${keyword}」的结果：`,
    ...hits,
    hits.length >= SEARCH_HIT_LIMIT ? `仅显示前 ${SEARCH_HIT_LIMIT} 条匹配结果。` : '',
    failedLine,
  ]
    .filter(Boolean)
    .join('\n');
}

async function listChapters(folder: string): Promise<string> {
  let entries: DirEntryInfo[];
  try {
    entries = await listDirectory(folder);
  } catch {
    return '错误：无法列出章节目录';
  }
  const names = listChapterFiles(mdFilesBelow(entries)).map((e) => stripMd(e.name));
  const lines = ['可用章节列表:', ...names.map((n, i) => `${i + 1}. ${n}`)];
  let latest = 0;
  for (const n of names) {
    const m = /第\s*(\d+)\s*[章节回]/.exec(n);
    if (m) latest = Math.max(latest, Number(m[1]));
  }
  if (latest > 0) {
    lines.push(
      '',
      `最新已写章节：第 ${latest} 章。若任务是续写下一章，可推断目标为第 ${latest + 1} 章。`,
      '找大纲时以「本次要写的目标章号」为准，不要用最新已写章号直接当卷纲匹配锚点。',
    );
  }
  return lines.join('\n');
}

const STANDARD_OUTLINE_FOLDERS = new Set(['大纲', '卷纲', '章纲', '人物小传', '设定', '伏笔', '组织']);

const OUTLINE_GUIDE = [
  '说明：优先按文件夹（folder）分流；无标准文件夹时再参考旧 frontmatter 的 type / outline_type。',
  '- 大纲：索引/总纲入口，用来发现规则与卷纲入口；通常不是本章剧情细纲。',
  '- 设定：全书硬约束/机制，写正文前关注并读取相关项；不要用章号匹配。',
  '- 章纲：本章主候选，按目标章号定位后读正文。',
  '- 卷纲：卷级候选，确认章号落在该卷后再读。',
  '- 人物小传 / 伏笔 / 组织：辅助资料，不当本章剧情大纲。',
  '- 旧兼容：overview≈大纲，concept≈设定，outline≈卷纲/章纲（视 outline_type）。',
  '不要只凭文件名选择；不要跳过 大纲/设定（或旧 overview/concept）只读一份卷纲。',
];

function targetChapter(arg: unknown, options: AgentToolOptions): number | null {
  if (typeof arg === 'number' && Number.isFinite(arg) && arg > 0) return Math.floor(arg) || null;
  if (typeof arg === 'string' && /^\d+$/.test(arg.trim()) && Number(arg) > 0) return Number(arg);
  const routed = options.virtualToolContext?.taskRoute?.chapterNumber;
  return typeof routed === 'number' && routed > 0 ? routed : null;
}

function frontField(fields: Record<string, unknown>, key: string): string {
  const v = fields[key];
  if (typeof v === 'number') return String(v);
  return typeof v === 'string' ? v.trim() : '';
}

async function listOutlines(folder: string, arg: unknown, options: AgentToolOptions, read: TextReader): Promise<string> {
  let entries: DirEntryInfo[];
  try {
    entries = await listDirectory(folder, { maxDepth: OUTLINE_DEPTH });
  } catch {
    return '错误：无法列出大纲目录';
  }
  const files = mdFilesBelow(entries);
  const rows: Array<{ rel: string; line: string }> = [];
  for (const f of files) {
    const p = f.path.replace(/\\/g, '/');
    const rel = p.startsWith(`${folder}/`) ? p.slice(folder.length + 1) : f.name;
    const segments = rel.split('/');
    const parts = [rel];
    if (segments.length > 1 && STANDARD_OUTLINE_FOLDERS.has(segments[0])) parts.push(`folder=${segments[0]}`);
    let fields: Record<string, unknown> = {};
    try {
      fields = parseFrontmatter((await read(f.path)).slice(0, FRONT_MATTER_WINDOW)).frontmatter as Record<string, unknown>;
    } catch {
      // Without a readable front matter the file is listed by its place alone.
    }
    const type = frontField(fields ?? {}, 'type');
    const outlineType = frontField(fields ?? {}, 'outline_type');
    if (type) parts.push(`type=${type}`);
    if (outlineType) parts.push(`outline_type=${outlineType}`);
    rows.push({ rel, line: parts.join('  ') });
  }
  if (rows.length === 0) return '可用大纲列表:\n（空）';
  rows.sort((a, b) => nameOrder.compare(a.rel, b.rel));
  const lines = ['可用大纲列表:', ...rows.map((r, i) => `${i + 1}. ${r.line}`), '', ...OUTLINE_GUIDE];
  const target = targetChapter(arg, options);
  if (target) lines.push(`本次目标章号：第 ${target} 章。请优先在章纲中定位，并结合设定/大纲约束，为该章找到对应大纲。`);
  return lines.join('\n');
}

async function listFlat(folder: string, ext: RegExp, heading: string, failure: string): Promise<string> {
  let entries: DirEntryInfo[];
  try {
    entries = await listDirectory(folder, { maxDepth: 1 });
  } catch {
    return failure;
  }
  const names = entries.filter((e) => !e.is_dir && ext.test(e.name)).map((e) => e.name.replace(ext, ''));
  return [heading, ...names.map((n, i) => `${i + 1}. ${n}`)].join('\n');
}

export function readTools(folders: ProjectFolders, options: AgentToolOptions, read: TextReader, index = new EntryIndex()): AgentTool[] {
  // Building the transcripts walks every message of every conversation: done on the first look-up
  // of a run, not for every run that never asks.
  const once = <T>(make: () => T): (() => T) => {
    let made: { value: T } | null = null;
    return () => (made ??= { value: make() }).value;
  };
  const chats = once(() => options.getChatConversations?.() ?? []);
  const outlineChats = once(() => options.getOutlineConversations?.() ?? []);
  return [
    {
      name: 'read_chapter',
      category: 'read',
      description: '读取指定章节的完整内容。参数 name 为章节名称（如「第1章-无我绝响」），或 path 为完整文件路径。',
      parameters: {
        name: { type: 'string', description: '章节名称，系统会自动查找对应 .md 文件' },
        path: { type: 'string', description: '章节文件的完整路径（可选，与 name 二选一）' },
      },
      execute: (args) => resolveProjectEntry({ folder: folders.chapters, args, label: '章节', read, index }),
    },
    {
      name: 'read_outline',
      category: 'read',
      description: '读取指定大纲文件的完整内容。参数 path 可为大纲目录内的完整路径或相对路径，或用 name 指定大纲名称。',
      parameters: {
        name: { type: 'string', description: '大纲名称' },
        path: { type: 'string', description: '大纲文件完整路径或相对大纲目录的路径（可选，与 name 二选一）' },
      },
      execute: async (args) => {
        const asked = [trimmedText(args.name), trimmedText(args.path)];
        const result = await resolveProjectEntry({ folder: folders.outlines, args, label: '大纲', read, index });
        if (!result.startsWith('错误：无法读取大纲') || !asked.some((a) => /^(大纲|outline)s?$/i.test(a))) return result;
        return (await outlineSnapshots(folders.outlines, read)) ?? result;
      },
    },
    {
      name: 'read_memory',
      category: 'read',
      description: '读取记忆库中的指定条目内容。参数 name 为记忆条目名称，或 path 为完整文件路径。',
      parameters: {
        name: { type: 'string', description: '记忆条目名称' },
        path: { type: 'string', description: '记忆文件的完整路径（可选，与 name 二选一）' },
      },
      execute: async (args) => {
        const name = trimmedText(args.name);
        if (name && !trimmedText(args.path)) {
          const structured = await structuredMemory(folders.memory, name, read);
          if (structured !== null) return structured;
        }
        return resolveProjectEntry({ folder: folders.memory, args, label: '记忆条目', read, index });
      },
    },
    {
      name: 'read_deduction',
      category: 'read',
      description: '读取推演室的推演结果或故事框架内容。参数 name 为推演结果名称，或 path 为完整文件路径。',
      parameters: {
        name: { type: 'string', description: '推演结果名称' },
        path: { type: 'string', description: '推演室文件完整路径（可选，与 name 二选一）' },
      },
      execute: async (args) => {
        const name = trimmedText(args.name);
        const path = trimmedText(args.path);
        const failure = `错误：无法读取推演室内容「${name || path}」`;
        let target: string | null = null;
        if (path) target = confinePath(folders.simulations, path);
        else if (name && isSafeEntryName(name)) target = `${folders.simulations}/${name}.json`;
        if (target === null) return failure;
        try {
          return await read(target);
        } catch {
          return failure;
        }
      },
    },
    {
      name: 'read_chat_history',
      category: 'read',
      description: '读取 AI 会话历史记录中指定会话的全部对话内容。参数 conversationId 为会话 ID，或 conversationTitle 为会话标题。',
      parameters: {
        conversationId: { type: 'string', description: '会话 ID' },
        conversationTitle: { type: 'string', description: '会话标题（可选，用于模糊匹配）' },
      },
      execute: async (args) => {
        const id = trimmedText(args.conversationId);
        // A blank title would be contained in every title and pick an arbitrary conversation.
        const title = trimmedText(args.conversationTitle);
        const found = chats().find((c) => (id && c.id === id) || (title && String(c.title ?? '').includes(title)));
        return found ? transcript(found) : `错误：未找到会话「${id || title}」`;
      },
    },
    {
      name: 'read_outline_history',
      category: 'read',
      description: '读取 AI 大纲历史会话中指定会话的全部对话内容。参数 conversationId 为会话 ID。',
      parameters: { conversationId: { type: 'string', description: '会话 ID', required: true } },
      execute: async (args) => {
        const id = trimmedText(args.conversationId);
        const found = id ? outlineChats().find((c) => c.id === id) : undefined;
        return found ? transcript(found) : `错误：未找到大纲会话「${id}」`;
      },
    },
    {
      name: 'search_chapters',
      category: 'read',
      description: '按关键词在所有章节中搜索匹配内容。参数 keyword 为搜索关键词。',
      parameters: { keyword: { type: 'string', description: '搜索关键词', required: true } },
      execute: (args) => searchChapters(folders.chapters, args.keyword, read),
    },
    {
      name: 'list_chapters',
      category: 'read',
      description: '列出所有章节文件的名称列表，并标注最新已写章节号。续写「下一章」时可用最新章号+1 作为目标章号。无需参数。',
      parameters: {},
      execute: () => listChapters(folders.chapters),
    },
    {
      name: 'list_outlines',
      category: 'read',
      description:
        '列出大纲目录下全部 Markdown 文件（含子目录），优先标注标准文件夹（大纲/卷纲/章纲/设定等），旧 frontmatter 的 type / outline_type 仅作兼容附加。可选参数 chapterNumber 用于在结果中标注本次目标章号。写章节前应先调用本工具，再按文件夹分流并用 read_outline 读正文判断哪份对应该章。',
      parameters: {
        chapterNumber: { type: 'number', description: '本次要写的目标章号（可选）。传入后会在列表末尾标注，便于对照正文找纲。' },
      },
      execute: (args) => listOutlines(folders.outlines, args.chapterNumber, options, read),
    },
    {
      name: 'list_memories',
      category: 'read',
      description: '列出所有记忆条目文件的名称列表。无需参数。',
      parameters: {},
      execute: () => listFlat(folders.memory, /\.md$/, '可用记忆条目列表:', '错误：无法列出记忆目录'),
    },
    {
      name: 'list_deductions',
      category: 'read',
      description: '列出所有推演结果文件的名称列表。无需参数。',
      parameters: {},
      execute: () => listFlat(folders.simulations, /\.json$/, '可用推演结果列表:', '错误：无法列出推演结果目录'),
    },
  ];
}
