// Story memory as readable pages: seven memory pages regenerated whole from the snapshots, and
// four tracking documents rewritten after each chapter ingest, three of which read back.
import { createDirectory, readFile, writeFileAtomic } from '../project/fs';
import {
  loadCharacterStates,
  loadTimeline,
  saveCharacterStates,
  type CharacterState,
  type CharacterStateStore,
} from './derived';
import { isActive, loadForeshadowingTracker, parseForeshadowingChange, saveForeshadowingTracker, type ForeshadowingItem, type ForeshadowingTracker } from './foreshadowing';
import type { ChapterSnapshot } from './snapshot';

const collator = new Intl.Collator('zh');
const HEDGES = ['可能', '也许', '似乎', '疑似', '或许', '大概', '推测', '猜测', '尚不确定', '未证实'];
const isHedged = (text: string) => HEDGES.some((h) => text.includes(h));
const GENERIC = new Set(['短发女人', '长发女人', '老太太', '老头', '老人', '守卫', '村民', '灰白制服人员', '灰白制服男人', '灰白制服女人', '两名灰白制服人员']);

export function isValidSubject(name: string): boolean {
  const t = name.trim();
  if (!t || t.length > 12) return false;
  if (/[，。；：？！“”‘’（）《》【】<>]/.test(t)) return false;
  if (['读者', '角色', '旁白'].includes(t)) return false;
  if (['通过', '补充', '借助', '利用', '经由'].some((w) => t.includes(w))) return false;
  if (/^\d+号/.test(t)) return false;
  return !GENERIC.has(t);
}

function chapters(numbers: Iterable<number>): string {
  return [...new Set(numbers)]
    .sort((a, b) => a - b)
    .map((n) => `第${n}章`)
    .join('、');
}

function header(memoryType: string, title: string): string[] {
  return ['---', 'type: structured-memory', `memory_type: ${memoryType}`, `title: "${title}"`, '---', '', `# ${title}`, ''];
}

function candidates(list: string[]): string[] {
  return ['## 候选区', '', ...(list.length ? list.map((c) => `- ${c}`) : ['暂无候选内容。']), ''];
}

function finish(lines: string[]): string {
  return `${lines.join('\n').trimEnd()}\n`;
}

const listOrNone = (items: string[]) => (items.length ? items.map((i) => `- ${i}`) : ['- 无']);

function snapshotsPage(snapshots: ChapterSnapshot[]): string {
  const lines = header('chapter-snapshots', '章节快照记忆');
  for (const s of snapshots) {
    lines.push(`## 第${s.chapterNumber}章`, '');
    lines.push('### 摘要', s.summary || '无', '');
    lines.push('### 人物状态变化', ...listOrNone(s.characterStateChanges), '');
    lines.push('### 角色认知变化', ...listOrNone(s.knowledgeChanges), '');
    lines.push('### 伏笔变化', ...listOrNone(s.foreshadowingChanges), '');
    lines.push('### 时间线事件', ...listOrNone(s.timelineEvents), '');
    lines.push('### 结尾钩子', s.endingHook || '无', '');
  }
  return finish(lines);
}

function cognitionPage(snapshots: ChapterSnapshot[]): string {
  type Facts = Map<string, Set<number>>;
  const subjects = new Map<string, { known: Facts; unknown: Facts }>();
  const cands: string[] = [];
  const note = (subject: string, kind: 'known' | 'unknown', object: string, n: number) => {
    const entry = subjects.get(subject) ?? { known: new Map(), unknown: new Map() };
    subjects.set(subject, entry);
    const set = entry[kind].get(object) ?? new Set<number>();
    set.add(n);
    entry[kind].set(object, set);
  };
  for (const s of snapshots) {
    for (const raw of s.knowledgeChanges) {
      const change = raw.trim();
      if (!change) continue;
      if (isHedged(change)) {
        cands.push(`第${s.chapterNumber}章：${change}`);
        continue;
      }
      const unknown = /^(.+?)不知道(.+)$/.exec(change);
      if (unknown && isValidSubject(unknown[1])) {
        note(unknown[1].trim(), 'unknown', unknown[2].trim(), s.chapterNumber);
        continue;
      }
      if (unknown) continue;
      const known = /^(.+?)(?:知道|得知|察觉到|意识到)(.+)$/.exec(change);
      if (known && isValidSubject(known[1])) note(known[1].trim(), 'known', known[2].trim(), s.chapterNumber);
    }
  }
  const lines = header('character-cognition', '角色认知记忆');
  lines.push('## 当前正式认知', '');
  if (!subjects.size) lines.push('暂无正式认知记录。', '');
  for (const name of [...subjects.keys()].sort(collator.compare)) {
    const e = subjects.get(name)!;
    lines.push(`### ${name}`);
    for (const [o, ns] of e.known) lines.push(`- 已知：${o}（来源：${chapters(ns)}）`);
    for (const [o, ns] of e.unknown) lines.push(`- 未知：${o}（来源：${chapters(ns)}）`);
    lines.push('');
  }
  lines.push(...candidates(cands));
  return finish(lines);
}

function statesPage(snapshots: ChapterSnapshot[]): string {
  const latest = new Map<string, { detail: string; chapter: number }>();
  const cands: string[] = [];
  for (const s of snapshots) {
    for (const raw of s.characterStateChanges) {
      const change = raw.trim();
      if (!change) continue;
      if (isHedged(change)) {
        cands.push(`第${s.chapterNumber}章：${change}`);
        continue;
      }
      const m = /[:：]/.exec(change);
      let subject: string | undefined;
      let detail = change;
      if (m && m.index > 0) {
        const before = change.slice(0, m.index).trim();
        if (isValidSubject(before)) subject = before;
        detail = change.slice(m.index + 1).trim();
      } else {
        // No colon, or one that opens the change and so names no subject: the character it mentions.
        subject = s.characters.find((c) => change.includes(c) && isValidSubject(c));
      }
      if (!subject) continue;
      latest.set(subject, { detail, chapter: s.chapterNumber });
    }
  }
  const lines = header('character-states', '人物状态记忆');
  lines.push('## 当前正式状态', '');
  if (!latest.size) lines.push('暂无正式状态记录。', '');
  for (const name of [...latest.keys()].sort(collator.compare)) {
    const e = latest.get(name)!;
    lines.push(`### ${name}`, `- 当前状态：${e.detail}`, `- 最近更新：第${e.chapter}章`, '');
  }
  lines.push(...candidates(cands));
  return finish(lines);
}

function foreshadowingPage(snapshots: ChapterSnapshot[]): string {
  interface Thread {
    name: string;
    description: string;
    planted: number;
    sources: Set<number>;
    advanced: boolean;
    completed?: number;
  }
  const threads = new Map<string, Thread>();
  const cands: string[] = [];
  for (const s of snapshots) {
    for (const raw of s.foreshadowingChanges) {
      const change = raw.trim();
      if (!change) continue;
      if (isHedged(change)) {
        cands.push(`第${s.chapterNumber}章：${change}`);
        continue;
      }
      const parsed = parseForeshadowingChange(change);
      if (!parsed) continue;
      const t = threads.get(parsed.name) ?? { name: parsed.name, description: parsed.description, planted: s.chapterNumber, sources: new Set<number>(), advanced: false };
      threads.set(parsed.name, t);
      if (parsed.description.length > t.description.length) t.description = parsed.description;
      t.planted = Math.min(t.planted, s.chapterNumber);
      t.sources.add(s.chapterNumber);
      if (/^回收/.test(change)) t.completed = s.chapterNumber;
      else if (/^推进/.test(change) && t.completed === undefined) t.advanced = true;
    }
  }
  const sorted = [...threads.values()].sort((a, b) => a.planted - b.planted || collator.compare(a.name, b.name));
  const lines = header('foreshadowing-tracker', '伏笔追踪记忆');
  lines.push('## 进行中', '');
  const open = sorted.filter((t) => t.completed === undefined);
  if (!open.length) lines.push('暂无进行中的正式伏笔。', '');
  for (const t of open) {
    lines.push(`### ${t.name}`, `- 状态：${t.advanced ? '推进中' : '待推进'}`, `- 说明：${t.description}`, `- 初次出现：第${t.planted}章`, `- 来源回查：${chapters(t.sources)}`, '');
  }
  lines.push('## 已完成', '');
  const done = sorted.filter((t) => t.completed !== undefined);
  if (!done.length) lines.push('暂无已完成伏笔。', '');
  for (const t of done) {
    lines.push(`### ${t.name}`, '- 状态：已完成', `- 说明：${t.description}`, `- 初次出现：第${t.planted}章`, `- 完成章节：第${t.completed}章`, `- 来源回查：${chapters(t.sources)}`, '');
  }
  lines.push(...candidates(cands));
  return finish(lines);
}

function itemsPage(snapshots: ChapterSnapshot[], type: string, title: string, section: string, pick: (s: ChapterSnapshot) => string[], limit: number): string {
  const items = new Map<string, Set<number>>();
  const cands: string[] = [];
  for (const s of snapshots) {
    for (const raw of pick(s)) {
      const item = raw.trim();
      if (!item) continue;
      if (isHedged(item)) {
        cands.push(`第${s.chapterNumber}章：${item}`);
        continue;
      }
      if ([...item].length > limit) continue;
      const set = items.get(item) ?? new Set<number>();
      set.add(s.chapterNumber);
      items.set(item, set);
    }
  }
  const lines = header(type, title);
  lines.push(`## ${section}`, '');
  if (!items.size) lines.push('暂无正式记录。');
  for (const [item, ns] of items) lines.push(`- ${item}（来源：${chapters(ns)}）`);
  lines.push('');
  lines.push(...candidates(cands));
  return finish(lines);
}

export const MEMORY_PAGE_FILES = ['chapter-snapshots.md', 'character-cognition.md', 'character-states.md', 'foreshadowing-tracker.md', 'timeline.md', 'canon-facts.md', 'conflicts.md'] as const;

export function buildStructuredMemoryPages(snapshots: ChapterSnapshot[]): Map<string, string> {
  const sorted = [...snapshots].sort((a, b) => a.chapterNumber - b.chapterNumber);
  return new Map([
    ['chapter-snapshots.md', snapshotsPage(sorted)],
    ['character-cognition.md', cognitionPage(sorted)],
    ['character-states.md', statesPage(sorted)],
    ['foreshadowing-tracker.md', foreshadowingPage(sorted)],
    ['timeline.md', itemsPage(sorted, 'timeline', '时间线记忆', '已发生事件', (s) => s.timelineEvents, 80)],
    ['canon-facts.md', itemsPage(sorted, 'canon-facts', '正式设定记忆', '正式事实', (s) => s.newCanonFacts, 100)],
    ['conflicts.md', itemsPage(sorted, 'conflicts', '冲突追踪记忆', '当前冲突', (s) => s.conflicts, 100)],
  ]);
}

// --- tracking documents ------------------------------------------------------------------------------

const trackingFolder = (p: string) => `${p}/wiki/tracking`;

export interface Resolution {
  id: string;
  resolvedInChapter: number;
  resolution: string;
}

const STATUS_TEXT: Record<string, string> = { planted: '已埋设', advanced: '推进中', abandoned: '已放弃' };

export function resolutionsOf(items: ForeshadowingItem[]): Resolution[] {
  return items
    .filter((i) => i.status === 'resolved' && i.resolvedChapter !== undefined)
    .map((i) => ({ id: i.id, resolvedInChapter: i.resolvedChapter!, resolution: `伏笔「${i.name}」在第${i.resolvedChapter}章回收` }));
}

export function foreshadowingDocumentText(items: ForeshadowingItem[], resolutions: Resolution[]): string {
  const lines = ['# 伏笔追踪', '', '## 活跃伏笔', '| ID | 伏笔内容 | 埋设章节 | 预计回收章节 | 状态 | 重要度 | 相关角色 | 备注 |', '|---|---|---|---|---|---|---|---|'];
  for (const i of items.filter(isActive)) {
    const expected = i.expectedResolveChapter ? `第${i.expectedResolveChapter}章` : '待定';
    lines.push(`| ${i.id} | ${i.description || i.name} | 第${i.plantedChapter}章 | ${expected} | ${STATUS_TEXT[i.status] ?? '推进中'} | ${i.importance ?? 'medium'} | ${(i.relatedCharacters ?? []).join('、')} | ${i.notes ?? ''} |`);
  }
  const list = resolutions.length ? resolutions : items.filter((i) => i.status === 'resolved').map((i) => ({ id: i.id, resolvedInChapter: i.resolvedChapter ?? 0, resolution: `伏笔「${i.name}」在第${i.resolvedChapter ?? 0}章回收` }));
  lines.push('', '## 已回收伏笔', '| ID | 伏笔内容 | 埋设章节 | 回收章节 | 回收方式 |', '|---|---|---|---|---|');
  for (const r of list) {
    const item = items.find((i) => i.id === r.id);
    lines.push(`| ${r.id} | ${item ? item.description || item.name : ''} | 第${item?.plantedChapter ?? '?'}章 | 第${r.resolvedInChapter}章 | ${r.resolution} |`);
  }
  lines.push('', '## 已放弃伏笔', '| ID | 伏笔内容 | 埋设章节 | 状态 | 备注 |', '|---|---|---|---|---|');
  for (const i of items.filter((x) => x.status === 'abandoned')) lines.push(`| ${i.id} | ${i.description || i.name} | 第${i.plantedChapter}章 | 已放弃 | ${i.notes ?? ''} |`);
  return lines.join('\n');
}

export async function writeForeshadowingDocument(projectPath: string, items: ForeshadowingItem[], resolutions: Resolution[]): Promise<void> {
  await createDirectory(trackingFolder(projectPath)).catch(() => undefined);
  await writeFileAtomic(`${trackingFolder(projectPath)}/伏笔.md`, foreshadowingDocumentText(items, resolutions));
}

export function characterStatesDocumentText(store: CharacterStateStore): string {
  const lines = ['# 角色状态快照', ''];
  const last = Math.max(0, ...store.characters.map((c) => c.lastUpdatedChapter || 0));
  if (last > 0) lines.push(`> 最后更新：第${last}章`, '');
  for (const c of store.characters) {
    lines.push(`## ${c.characterName}`, `- **当前位置**：${c.currentLocation || '未知'}`, `- **状态**：${c.status || '正常'}`);
    if (c.publicImage) lines.push(`- **公众形象**：${c.publicImage}`);
    if (c.pendingForeshadowing?.length) lines.push(`- **待回收伏笔**：${c.pendingForeshadowing.join('、')}`);
    if (c.stateChangeHistory?.length) {
      lines.push('', '### 状态变更记录（最近10条）', ...c.stateChangeHistory.slice(-10).map((h) => `- 第${h.chapter}章：${h.change}`));
    }
    lines.push('');
  }
  return lines.join('\n');
}

function localTime(d: Date): string {
  return d.toLocaleString('zh-CN', { hour12: false });
}

export interface ProgressDocument {
  lastCompletedChapter: number;
  lastCompletedChapterTitle: string;
  lastUpdated: string;
  currentArc: string;
  activeForeshadowingCount: number;
  keyPendingForeshadowing: string[];
  relationshipStatus: string;
  nextChapterGuidance: string;
  notes: string[];
}

export function progressDocumentText(p: ProgressDocument): string {
  const lines = [
    '# 写作进度追踪',
    '',
    '| 项目 | 内容 |',
    '|---|---|',
    `| 最近完成章节 | 第${p.lastCompletedChapter}章：${p.lastCompletedChapterTitle} |`,
    `| 最后更新 | ${p.lastUpdated} |`,
    `| 当前剧情阶段 | ${p.currentArc} |`,
    `| 活跃伏笔数 | ${p.activeForeshadowingCount}条 |`,
  ];
  if (p.keyPendingForeshadowing.length) lines.push(`| 关键待回收伏笔 | ${p.keyPendingForeshadowing.join('、')} |`);
  lines.push(`| 当前关系状态 | ${p.relationshipStatus} |`, '');
  if (p.nextChapterGuidance) lines.push('## 下一章指引', p.nextChapterGuidance, '');
  if (p.notes.length) lines.push('## 注意事项', ...p.notes.map((n) => `- ${n}`));
  return lines.join('\n');
}

export async function updateTrackingFiles(projectPath: string, chapterNumber: number, title: string): Promise<void> {
  const folder = trackingFolder(projectPath);
  const states = await loadCharacterStates(projectPath);
  const tracker = await loadForeshadowingTracker(projectPath);
  const timeline = await loadTimeline(projectPath);
  await createDirectory(folder).catch(() => undefined);
  const guard = async (label: string, run: () => Promise<void>) => {
    try {
      await run();
    } catch (err) {
      console.error(`[TrackingUpdater] ${label}`, err);
    }
  };
  await guard('角色状态.md 写入失败:', () => writeFileAtomic(`${folder}/角色状态.md`, characterStatesDocumentText(states)));
  await guard('伏笔.md 写入失败:', () => writeForeshadowingDocument(projectPath, tracker.items, resolutionsOf(tracker.items)));
  await guard('时间线.md 写入失败:', () =>
    writeFileAtomic(
      `${folder}/时间线.md`,
      ['# 时间线', '', '| 章节 | 事件 |', '|---|---|', ...[...timeline.entries].sort((a, b) => a.chapterNumber - b.chapterNumber).map((e) => `| 第${e.chapterNumber}章 | ${e.event} |`)].join('\n'),
    ),
  );
  const active = tracker.items.filter(isActive);
  await guard('上下文.md 写入失败:', () =>
    writeFileAtomic(
      `${folder}/上下文.md`,
      progressDocumentText({
        lastCompletedChapter: chapterNumber,
        lastCompletedChapterTitle: title,
        lastUpdated: localTime(new Date()),
        currentArc: '进行中',
        activeForeshadowingCount: active.length,
        keyPendingForeshadowing: active.slice(0, 5).map((i) => i.name),
        relationshipStatus: '',
        nextChapterGuidance: '',
        notes: [],
      }),
    ),
  );
  await guard('JSON 持久化失败:', async () => {
    await saveCharacterStates(projectPath, states);
    await saveForeshadowingTracker(projectPath, tracker);
  });
}

// --- readers -------------------------------------------------------------------------------------------

const cellsOf = (line: string) => line.trim().replace(/^\|/, '').replace(/\|$/, '').split('|').map((c) => c.trim());
const firstDigits = (text: string | undefined) => {
  const m = /\d+/.exec(text ?? '');
  return m ? Number(m[0]) : undefined;
};
const splitNames = (text: string) => text.split(/[、,，]/).map((s) => s.trim()).filter(Boolean);

export async function readProgressDocument(projectPath: string): Promise<ProgressDocument | null> {
  let text: string;
  try {
    text = await readFile(`${trackingFolder(projectPath)}/上下文.md`);
  } catch {
    return null;
  }
  const out: ProgressDocument = { lastCompletedChapter: 0, lastCompletedChapterTitle: '', lastUpdated: '', currentArc: '', activeForeshadowingCount: 0, keyPendingForeshadowing: [], relationshipStatus: '', nextChapterGuidance: '', notes: [] };
  const lines = text.split(/\r?\n/);
  for (const line of lines) {
    if (!line.trim().startsWith('|') || line.trim().startsWith('|---')) continue;
    const cells = cellsOf(line);
    if (cells.length !== 2) continue;
    const [key, value] = cells;
    if (key === '最近完成章节') {
      const m = /第(\d+)章[：:](.*)$/.exec(value);
      if (m) {
        out.lastCompletedChapter = Number(m[1]);
        out.lastCompletedChapterTitle = m[2].trim();
      }
    } else if (key === '最后更新') out.lastUpdated = value;
    else if (key === '当前剧情阶段') out.currentArc = value;
    else if (key === '当前关系状态') out.relationshipStatus = value;
    else if (key === '活跃伏笔数') out.activeForeshadowingCount = firstDigits(value) ?? 0;
    else if (key === '关键待回收伏笔') out.keyPendingForeshadowing = splitNames(value);
  }
  const guide = lines.indexOf('## 下一章指引');
  if (guide >= 0) {
    const end = lines.findIndex((l, i) => i > guide && l.startsWith('## '));
    out.nextChapterGuidance = lines.slice(guide + 1, end < 0 ? undefined : end).join('\n').trim();
  }
  const notes = lines.indexOf('## 注意事项');
  if (notes >= 0) out.notes = lines.slice(notes + 1).map((l) => l.replace(/^- /, '').trim()).filter(Boolean).slice(0, 10);
  return out;
}

export async function readForeshadowingDocument(
  projectPath: string,
  store: ForeshadowingTracker,
  resolutions: Resolution[],
): Promise<{ store: ForeshadowingTracker; resolved: Resolution[] }> {
  let text: string;
  try {
    text = await readFile(`${trackingFolder(projectPath)}/伏笔.md`);
  } catch {
    return { store, resolved: resolutions };
  }
  const items: ForeshadowingItem[] = [];
  const resolved = [...resolutions];
  const base = (id: string, name: string): ForeshadowingItem => {
    const known = store.items.find((i) => i.id === id);
    return known ? { ...known, advancedChapters: [...known.advancedChapters] } : { id, name: name.slice(0, 20), description: '', status: 'planted', plantedChapter: 1, advancedChapters: [], relatedCharacters: [], relatedEvents: [], notes: '' };
  };
  const resolvedRows = new Map<string, string>();
  let section = '';
  for (const line of text.split(/\r?\n/)) {
    if (line.startsWith('## 活跃伏笔')) section = 'active';
    else if (line.startsWith('## 已回收伏笔')) section = 'resolved';
    else if (line.startsWith('## 已放弃伏笔')) section = 'abandoned';
    if (!line.startsWith('|') || line.startsWith('|---')) continue;
    const c = cellsOf(line);
    if (c[0] === 'ID') continue;
    if (section === 'active' && c.length >= 8) {
      const item = base(c[0], c[1]);
      item.description = c[1];
      item.status = c[4] === '推进中' ? 'advanced' : c[4] === '已放弃' ? 'abandoned' : 'planted';
      const planted = firstDigits(c[2]);
      if (planted !== undefined) item.plantedChapter = planted;
      const expected = firstDigits(c[3]);
      if (expected !== undefined) item.expectedResolveChapter = expected;
      item.importance = c[5] === '高' ? 'high' : c[5] === '低' ? 'low' : 'medium';
      item.relatedCharacters = splitNames(c[6]);
      if (c[7] !== undefined) item.notes = c[7];
      items.push(item);
    } else if (section === 'resolved' && c.length >= 3) {
      resolvedRows.set(c[0], c[1]);
      if (!resolved.some((r) => r.id === c[0])) resolved.push({ id: c[0], resolvedInChapter: firstDigits(c[3]) ?? 0, resolution: c[4] ?? '' });
    } else if (section === 'abandoned' && c.length >= 4) {
      if (items.some((i) => i.id === c[0])) continue;
      const item = base(c[0], c[1]);
      item.status = 'abandoned';
      const planted = firstDigits(c[2]);
      if (planted !== undefined) item.plantedChapter = planted;
      if (c[4] !== undefined) item.notes = c[4];
      items.push(item);
    }
  }
  for (const r of resolved) {
    let item = items.find((i) => i.id === r.id);
    if (!item) {
      const row = resolvedRows.get(r.id);
      if (row === undefined && !store.items.some((i) => i.id === r.id)) continue;
      item = base(r.id, row ?? '');
      if (row && !item.description) item.description = row;
      items.push(item);
    }
    if (item.status !== 'resolved') {
      item.status = 'resolved';
      item.resolvedChapter = r.resolvedInChapter;
    }
  }
  return { store: { items, lastUpdated: new Date().toISOString() }, resolved };
}

export async function readCharacterStatesDocument(projectPath: string): Promise<CharacterStateStore | null> {
  let text: string;
  try {
    text = await readFile(`${trackingFolder(projectPath)}/角色状态.md`);
  } catch {
    return null;
  }
  const now = new Date().toISOString();
  const characters: CharacterState[] = [];
  let current: CharacterState | null = null;
  let history = false;
  for (const line of text.split(/\r?\n/)) {
    if (line.startsWith('## ')) {
      current = { characterName: line.slice(3).trim(), currentLocation: '', status: '', equipment: [], abilities: [], relationships: {}, lastUpdatedChapter: 0, lastUpdatedAt: now };
      characters.push(current);
      history = false;
      continue;
    }
    if (!current) continue;
    if (line.includes('### 状态变更记录')) {
      history = true;
      continue;
    }
    if (history) {
      const m = /^[-*]\s*第(\d+)章[：:](.*)$/.exec(line.trim());
      if (m) (current.stateChangeHistory ??= []).push({ chapter: Number(m[1]), change: m[2].trim(), timestamp: now });
      continue;
    }
    const field = /\*\*(当前位置|状态|公众形象|待回收伏笔)\*\*[：:](.*)$/.exec(line);
    if (!field) continue;
    const value = field[2].trim();
    if (field[1] === '当前位置') current.currentLocation = value;
    else if (field[1] === '状态') current.status = value;
    else if (field[1] === '公众形象') current.publicImage = value;
    else current.pendingForeshadowing = splitNames(value);
  }
  return { characters, lastUpdated: now };
}
