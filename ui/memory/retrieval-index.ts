// The hand-readable chapter index under "retrieval/": one file per volume with a generated part and
// a writer's part per chapter, and "retrieval/index.md" with the volume list and inverted indexes.
import { normalizePath } from '../lib/path-utils';
import { createDirectory, fileExists, listDirectory, readFile, writeFileAtomic } from '../project/fs';
import type { ChapterSnapshot } from './snapshot';

export type IndexStatus = 'valid' | 'maybe_outdated' | 'conflict';

export interface RetrievalIndexEntry {
  chapterNumber: number;
  chapterTitle: string;
  filePath: string;
  volumeName: string;
  summary: string;
  characterStates: string;
  foreshadowingChanges: string;
  timelineEvents: string;
  sourceHash: string;
  indexStatus: IndexStatus;
  manualNotes: string;
  manualReminders: string;
}

export interface RetrievalVolume {
  name: string;
  fileName: string;
  first: number;
  last: number;
}

export interface InvertedIndex {
  foreshadowing: Record<string, number[]>;
  characters: Record<string, number[]>;
  timeline: Record<string, number[]>;
}

export interface RetrievalFileOps {
  read: (path: string) => Promise<string>;
  write: (path: string, text: string) => Promise<void>;
  exists: (path: string) => Promise<boolean>;
  list: (path: string) => Promise<string[]>;
  mkdir: (path: string) => Promise<void>;
  join: (...parts: string[]) => string;
}

export const projectFileOps: RetrievalFileOps = {
  read: readFile,
  write: writeFileAtomic,
  exists: fileExists,
  list: async (path) => (await listDirectory(path, { maxDepth: 1 })).filter((e) => !e.is_dir).map((e) => e.name),
  mkdir: createDirectory,
  join: (...parts) => parts.join('/'),
};

const AUTO_START = '<!-- kavi:auto:start -->';
const AUTO_END = '<!-- kavi:auto:end -->';
const MANUAL_START = '<!-- kavi:manual:start -->';
const MANUAL_END = '<!-- kavi:manual:end -->';
const STATUS_LABEL: Record<IndexStatus, string> = { valid: '有效', maybe_outdated: '可能过期', conflict: '与正文冲突' };

/** Retrieval files live under this one folder of the project; nothing else is written. */
const FOLDER = 'retrieval';

function volumeFileName(volumeName: string): string {
  const m = /第(\d+)卷/.exec(volumeName);
  if (m) return `volume-${m[1]}.md`;
  // A hand-typed volume name never becomes a path outside the folder.
  const safe = volumeName.replace(/[/\\:*?"<>|\u0000-\u001f]/g, '_').replace(/^\.+/, '_');
  return `${safe || '_'}.md`;
}

function summaryOf(s: ChapterSnapshot): string {
  const words = (s.summary ?? '').trim().split(/\s+/).filter(Boolean);
  return words.length > 300 ? `${words.slice(0, 300).join(' ')}...` : (s.summary ?? '').trim();
}

const firstFive = (list: string[], none: string) => (list.length ? list.slice(0, 5).join('；') : none);

export function entryBlock(e: RetrievalIndexEntry): string {
  return [
    `## 第${e.chapterNumber}章 - ${e.chapterTitle}`,
    '',
    AUTO_START,
    `- 文件路径：${e.filePath}`,
    `- 章节号：${e.chapterNumber}`,
    `- 所属卷：${e.volumeName}`,
    `- 摘要：${e.summary}`,
    `- 人物状态变化：${e.characterStates}`,
    `- 伏笔变化：${e.foreshadowingChanges}`,
    `- 时间线事件：${e.timelineEvents}`,
    `- sourceHash：${e.sourceHash}`,
    `- 索引状态：${STATUS_LABEL[e.indexStatus]}`,
    AUTO_END,
    '',
    MANUAL_START,
    `- 人工备注：${e.manualNotes}`,
    `- 后续提醒：${e.manualReminders}`,
    MANUAL_END,
    '',
  ].join('\n');
}

function between(text: string, start: string, end: string): string | null {
  const a = text.indexOf(start);
  if (a < 0) return null;
  const b = text.indexOf(end, a + start.length);
  return b < 0 ? null : text.slice(a + start.length, b);
}

function field(part: string, label: string): string {
  const lower = label.toLowerCase();
  for (const line of part.split('\n')) {
    const m = /^-\s*(.*)$/.exec(line);
    if (!m) continue;
    const rest = m[1];
    if (rest.toLowerCase().startsWith(`${lower}：`)) return rest.slice(label.length + 1).trim();
  }
  return '';
}

export function parseVolumeFile(text: string): RetrievalIndexEntry[] {
  const out: RetrievalIndexEntry[] = [];
  const blocks = text.split(/\n(?=## 第\d+章)/);
  for (const block of blocks) {
    const head = /^## 第(\d+)章[ -]+(.*)$/m.exec(block);
    if (!head || !block.startsWith('## 第')) continue;
    const auto = between(block, AUTO_START, AUTO_END);
    if (auto === null) continue;
    const manual = between(block, MANUAL_START, MANUAL_END) ?? '';
    const status = field(auto, '索引状态');
    out.push({
      chapterNumber: Number(head[1]),
      chapterTitle: head[2].trim(),
      filePath: field(auto, '文件路径'),
      volumeName: field(auto, '所属卷') || '第一卷',
      summary: field(auto, '摘要'),
      characterStates: field(auto, '人物状态变化'),
      foreshadowingChanges: field(auto, '伏笔变化'),
      timelineEvents: field(auto, '时间线事件'),
      sourceHash: field(auto, 'sourceHash'),
      indexStatus: status === '有效' ? 'valid' : status === '与正文冲突' ? 'conflict' : 'maybe_outdated',
      manualNotes: field(manual, '人工备注'),
      manualReminders: field(manual, '后续提醒'),
    });
  }
  return out;
}

function addKey(map: Record<string, number[]>, key: string, n: number): void {
  const list = (map[key] ??= []);
  if (!list.includes(n)) list.push(n);
}

export function invertedIndexOf(entries: RetrievalIndexEntry[]): InvertedIndex {
  const index: InvertedIndex = { foreshadowing: {}, characters: {}, timeline: {} };
  for (const e of entries) {
    for (const m of e.foreshadowingChanges.matchAll(/(?:新埋伏笔|回收伏笔)([^；,，。]+)/g)) {
      const key = m[1].trim();
      if (key) addKey(index.foreshadowing, key, e.chapterNumber);
    }
    for (const m of e.characterStates.matchAll(/([^；,，。\s]+?)[（(]/g)) if (m[1].length >= 2) addKey(index.characters, m[1], e.chapterNumber);
    for (const m of e.timelineEvents.matchAll(/([^；,，。]+?)[-—]/g)) {
      const key = m[1].trim();
      if (key) addKey(index.timeline, key, e.chapterNumber);
    }
  }
  return index;
}

export interface ValidateResult {
  valid: boolean;
  status: IndexStatus;
}

export class RetrievalVolumeIndex {
  private readonly root: string;
  private readonly per: number;
  private entries: RetrievalIndexEntry[] | null = null;
  private inverted: InvertedIndex | null = null;

  constructor(
    projectPath: string,
    private readonly ops: RetrievalFileOps = projectFileOps,
    options: { chaptersPerVolume?: number } = {},
  ) {
    this.root = ops.join(normalizePath(projectPath), FOLDER);
    this.per = Math.max(1, Math.floor(options.chaptersPerVolume ?? 50));
  }

  private path(name: string): string {
    return this.ops.join(this.root, name);
  }

  volumeNameOf(n: number): string {
    return `第${Math.max(1, Math.ceil(n / this.per))}卷`;
  }

  invalidateCache(): void {
    this.entries = null;
    this.inverted = null;
  }

  hasIndex(): Promise<boolean> {
    return this.ops.exists(this.path('index.md')).catch(() => false);
  }

  async getAllEntries(): Promise<RetrievalIndexEntry[]> {
    if (this.entries) return this.entries;
    let names: string[];
    try {
      names = await this.ops.list(this.root);
    } catch {
      names = [];
    }
    const all: RetrievalIndexEntry[] = [];
    for (const name of names.filter((n) => /^volume-\d+\.md$/.test(n))) {
      try {
        all.push(...parseVolumeFile(await this.ops.read(this.path(name))));
      } catch {
        // An unreadable volume adds nothing.
      }
    }
    this.entries = all.sort((a, b) => a.chapterNumber - b.chapterNumber);
    return this.entries;
  }

  async getVolumes(): Promise<RetrievalVolume[]> {
    let text: string;
    try {
      text = await this.ops.read(this.path('index.md'));
    } catch {
      return [];
    }
    const out: RetrievalVolume[] = [];
    for (const m of text.matchAll(/^- (.+?)：retrieval\/(.+?)（第(\d+)-(\d+)章）$/gm)) out.push({ name: m[1], fileName: m[2], first: Number(m[3]), last: Number(m[4]) });
    return out;
  }

  async getInvertedIndex(): Promise<InvertedIndex> {
    if (!this.inverted) this.inverted = invertedIndexOf(await this.getAllEntries());
    return this.inverted;
  }

  async getEntry(n: number): Promise<RetrievalIndexEntry | null> {
    return (await this.getAllEntries()).find((e) => e.chapterNumber === n) ?? null;
  }

  volumesOf(entries: RetrievalIndexEntry[]): RetrievalVolume[] {
    if (!entries.length) return [];
    const max = Math.max(...entries.map((e) => e.chapterNumber));
    const out: RetrievalVolume[] = [];
    for (let k = 1; k <= Math.ceil(max / this.per); k++) {
      const name = `第${k}卷`;
      out.push({ name, fileName: volumeFileName(name), first: (k - 1) * this.per + 1, last: Math.min(k * this.per, max) });
    }
    return out;
  }

  private entryFrom(n: number, s: ChapterSnapshot, filePath: string, sourceHash: string): RetrievalIndexEntry {
    return {
      chapterNumber: n,
      chapterTitle: s.chapterTitle?.trim() || `第${n}章`,
      filePath: filePath || `wiki/chapters/chapter-${String(n).padStart(3, '0')}.md`,
      volumeName: this.volumeNameOf(n),
      summary: summaryOf(s),
      characterStates: firstFive(s.characterStateChanges ?? [], '无明显变化'),
      foreshadowingChanges: firstFive(s.foreshadowingChanges ?? [], '无'),
      timelineEvents: firstFive(s.timelineEvents ?? [], '无'),
      sourceHash,
      indexStatus: sourceHash ? 'valid' : 'maybe_outdated',
      manualNotes: '',
      manualReminders: '',
    };
  }

  private volumeText(name: string, entries: RetrievalIndexEntry[]): string {
    const blocks = [...entries].sort((a, b) => a.chapterNumber - b.chapterNumber).map(entryBlock);
    return `# ${name}\n\n${blocks.join('\n')}`;
  }

  private indexText(entries: RetrievalIndexEntry[]): string {
    const inv = invertedIndexOf(entries);
    const lines = ['# 检索主索引', '', '## 分卷目录'];
    for (const v of this.volumesOf(entries)) lines.push(`- ${v.name}：${FOLDER}/${v.fileName}（第${v.first}-${v.last}章）`);
    const section = (title: string, map: Record<string, number[]>) => {
      lines.push('', `## ${title}`);
      const keys = Object.keys(map);
      if (!keys.length) lines.push('- 暂无');
      for (const k of keys) lines.push(`- ${k}：${map[k].map((n) => `第${n}章`).join(', ')}`);
    };
    section('伏笔倒排索引', inv.foreshadowing);
    section('人物倒排索引', inv.characters);
    section('时间线倒排索引', inv.timeline);
    return `${lines.join('\n')}\n`;
  }

  async updateChapterEntry(n: number, snapshot: ChapterSnapshot, info: { filePath?: string; sourceHash?: string } = {}): Promise<void> {
    const volumeName = this.volumeNameOf(n);
    const file = this.path(volumeFileName(volumeName));
    let entries: RetrievalIndexEntry[] = [];
    if (await this.ops.exists(file)) entries = parseVolumeFile(await this.ops.read(file));
    else await this.ops.mkdir(this.root);
    const at = entries.findIndex((e) => e.chapterNumber === n);
    if (at >= 0) {
      const fresh = this.entryFrom(n, snapshot, '', '');
      const e = { ...entries[at] };
      if (snapshot.chapterTitle?.trim()) e.chapterTitle = snapshot.chapterTitle.trim();
      e.summary = fresh.summary;
      e.characterStates = fresh.characterStates;
      e.foreshadowingChanges = fresh.foreshadowingChanges;
      e.timelineEvents = fresh.timelineEvents;
      if (info.sourceHash) {
        e.sourceHash = info.sourceHash;
        e.indexStatus = 'valid';
      }
      if (info.filePath) e.filePath = info.filePath;
      e.volumeName = volumeName;
      entries[at] = e;
    } else entries.push(this.entryFrom(n, snapshot, info.filePath ?? '', info.sourceHash ?? ''));
    await this.ops.write(file, this.volumeText(volumeName, entries));
    this.invalidateCache();
    if (await this.hasIndex()) {
      const all = await this.getAllEntries();
      await this.ops.write(this.path('index.md'), this.indexText(all));
      this.inverted = invertedIndexOf(all);
    }
  }

  async buildFromSnapshots(snapshots: ChapterSnapshot[], pathOf: (s: ChapterSnapshot) => string, hashOf: (s: ChapterSnapshot) => string | Promise<string>): Promise<void> {
    await this.ops.mkdir(this.root);
    const entries: RetrievalIndexEntry[] = [];
    for (const s of snapshots) entries.push(this.entryFrom(s.chapterNumber, s, pathOf(s), await hashOf(s)));
    for (const v of this.volumesOf(entries)) {
      const own = entries.filter((e) => e.chapterNumber >= v.first && e.chapterNumber <= v.last);
      await this.ops.write(this.path(v.fileName), this.volumeText(v.name, own));
    }
    await this.ops.write(this.path('index.md'), this.indexText(entries));
    this.entries = entries.sort((a, b) => a.chapterNumber - b.chapterNumber);
    this.inverted = invertedIndexOf(entries);
  }

  async validateEntry(n: number, sourceHash: string): Promise<ValidateResult> {
    const e = await this.getEntry(n);
    if (!e || !e.sourceHash || e.sourceHash !== sourceHash) return { valid: false, status: 'maybe_outdated' };
    return { valid: e.indexStatus === 'valid', status: e.indexStatus };
  }

  async checkOutdatedEntries(): Promise<{ total: number; outdated: number; maybeOutdated: number; conflict: number; chapterNumbers: { maybeOutdated: number[]; conflict: number[] } }> {
    const all = await this.getAllEntries();
    const maybe = all.filter((e) => e.indexStatus === 'maybe_outdated').map((e) => e.chapterNumber).sort((a, b) => a - b);
    const conflict = all.filter((e) => e.indexStatus === 'conflict').map((e) => e.chapterNumber).sort((a, b) => a - b);
    return { total: all.length, outdated: maybe.length + conflict.length, maybeOutdated: maybe.length, conflict: conflict.length, chapterNumbers: { maybeOutdated: maybe, conflict } };
  }
}
