import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../platform';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import { resetFileServiceForTests } from '../project/fs';
import { listProjectTrash } from '../project/trash';
import { replaceAutomaticEvidence, setEvidencePinned } from '../project/book-analysis/evidence';
import { loadWritingStyleStore, setEnabledWritingStyle, upsertWritingStyle } from '../project/profiles/writing-style-store';
import type { AnalysisProgress } from './analysis-adapter';
import type { AnalysisChunk, AnalysisModule, AnalysisSkill, AnalysisTask } from './analysis-records';
import { overallPercentage, rangeProblem, taskForSkill } from './analysis-view-model';
import { deleteBookCharacter, deleteBookStyle, deleteStoryMapEntry, toggleBookStyle } from './book-actions';
import type { BookDetail } from './book-detail';
import type { BookCharacter } from './characters-records';
import { RangeDialog, type RangeChapter } from './RangeDialog';

const P = '/书/长夜';
const B = `${P}/book-analysis/book-t1`;
let bridge: FakeBridge;

beforeEach(() => {
  bridge = new FakeBridge();
  setTransport(bridge);
  resetFileServiceForTests();
});
afterEach(cleanup);

const mod = (skill: AnalysisSkill, status: AnalysisModule['status'] = 'pending'): AnalysisModule => ({ skill, status, range: { startOrder: 1, endOrder: 10 }, chunkIds: [], completedChunkIds: [], failedChunkId: null, resultPath: null, analysisVersion: 1, updatedAt: 0 });
const task = (id: string, more: Partial<AnalysisTask> = {}): AnalysisTask => ({
  version: 1, id, batchId: null, projectPath: P, bookPath: B, bookId: 'book-t1', selectedSkills: ['story'], forceRefresh: false, range: { startOrder: 1, endOrder: 10 },
  status: 'running', currentSkill: 'story', modules: { characters: mod('characters'), story: mod('story', 'running'), style: mod('style') }, error: null,
  createdAt: 1, updatedAt: 1, startedAt: 1, completedAt: null, ...more,
});
const chunk = (id: string, status: AnalysisChunk['status'], skill: AnalysisSkill = 'story'): AnalysisChunk => ({ version: 1, id, taskId: 't1', skill, chapterIds: [], startOrder: 1, endOrder: 1, wordCount: 1, status, attempts: 0, resultPath: null, error: null, startedAt: null, completedAt: null, updatedAt: 0 });

describe('the overall percentage', () => {
  const four = [chunk('a', 'completed'), chunk('b', 'completed'), chunk('c', 'running'), chunk('d', 'pending')];
  it.each([
    ['an aggregate at 85 % shows 90', four, { 't1:story:aggregate': { stageLabel: '汇总', percentage: 85 } }, 90],
    ['a publish at 97 % shows 97', four, { 't1:story:publish': { stageLabel: '发布', percentage: 97 } }, 97],
    ['two of four chunks and one half-way', four, { 't1:story:c': { stageLabel: '提取', percentage: 50 } }, 56],
    ['all chunks done stays at 90 until the aggregate', four.map((c) => ({ ...c, status: 'completed' as const })), {}, 90],
    ['no chunks: the current progress', [], { 't1:story:chunk-x': { stageLabel: '读取', percentage: 30 } }, 30],
    ['no chunks and no progress', [], {}, 0],
    ['another skill\'s chunks do not count', [chunk('x', 'completed', 'style')], {}, 0],
  ] as Array<[string, AnalysisChunk[], Record<string, AnalysisProgress>, number]>)('%s', (_name, chunks, progresses, expected) => {
    expect(overallPercentage(task('t1'), chunks, progresses)).toBe(expected);
  });
});

describe('the task a tab follows', () => {
  it('prefers the newest live task that selected the skill, else the newest task', () => {
    const tasks = [task('old-live', { updatedAt: 5, selectedSkills: ['style'], status: 'paused' }), task('newest', { updatedAt: 9, selectedSkills: ['story'], status: 'completed' }), task('other-book', { bookId: 'book-x', updatedAt: 20, selectedSkills: ['style'] })];
    expect(taskForSkill(tasks, 'book-t1', 'style')?.id).toBe('old-live');
    expect(taskForSkill(tasks, 'book-t1', 'characters')?.id).toBe('newest');
    expect(taskForSkill(tasks, 'book-none', 'story')).toBeNull();
  });
});

describe('rangeProblem', () => {
  const orders = (n: number) => Array.from({ length: n }, (_, i) => i + 1);
  it.each([
    [0, 5, 300, '起始章节必须大于 0'],
    [5, 3, 300, '结束章节不能小于起始章节'],
    [1, 101, 300, '单次最多分析 100 章，请分批处理'],
    [101, 200, 300, null],
    [201, 300, 300, null],
    [290, 301, 300, '本作品共 300 章，最多只能选择第 300 章'],
  ])('%i–%i of %i chapters', (start, end, n, expected) => {
    expect(rangeProblem(start, end, orders(n))).toBe(expected);
  });
  it('names a chapter missing from the book', () => {
    expect(rangeProblem(1, 4, [1, 2, 4, 5])).toBe('第 3 章不存在，请根据作品实际章节范围选择');
  });
});

const chapters = (n: number, long: number[] = []): RangeChapter[] => Array.from({ length: n }, (_, i) => ({ chapterId: `ch-${i + 1}`, order: i + 1, title: `第${i + 1}章`, wordCount: long.includes(i + 1) ? 12_500 : 3_000 }));

describe('the range dialog', () => {
  const open = (n: number, more: Partial<Parameters<typeof RangeDialog>[0]> = {}) => {
    const onSubmit = vi.fn(async () => undefined);
    render(<RangeDialog open chapters={chapters(n, [7])} initial={{ skills: ['story'] }} onCancel={() => undefined} onSubmit={onSubmit} {...more} />);
    const [start, end] = screen.getAllByRole('spinbutton') as HTMLInputElement[];
    return { start, end, onSubmit, button: () => screen.getByRole('button', { name: '开始分析' }) as HTMLButtonElement };
  };

  it('0 as start names the problem and keeps the button disabled', () => {
    const { start, button } = open(20);
    fireEvent.change(start, { target: { value: '0' } });
    expect(screen.getByRole('alert').textContent).toBe('起始章节必须大于 0');
    expect(button().disabled).toBe(true);
  });

  it('names a chapter over 12,000 characters in the range', () => {
    const { start, end } = open(20);
    fireEvent.change(start, { target: { value: '5' } });
    fireEvent.change(end, { target: { value: '8' } });
    expect(screen.getByText('第 7 章超过 12,000 字，仅前 12,000 字会被分析')).toBeTruthy();
  });

  it('a 300-chapter book can run chapters 101–200, and the hint names 300 as the bound', async () => {
    const { start, end, onSubmit, button } = open(300);
    expect(start.max).toBe('300');
    expect(screen.getByText('当前作品共 300 章；单次最多分析 100 章，请选择第 1～300 章。')).toBeTruthy();
    fireEvent.change(start, { target: { value: '101' } });
    fireEvent.change(end, { target: { value: '200' } });
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.getByText(/^预计 \d+ 个章节区块$/)).toBeTruthy();
    fireEvent.click(button());
    await waitFor(() => expect(onSubmit).toHaveBeenCalledWith({ range: { startOrder: 101, endOrder: 200 }, skills: ['story'], modelKey: '', styleDepth: 'full' }));
  });

  it('offers the style depth only with the style skill, and only locked skills can change', () => {
    open(20, { lockedSkills: ['style'], initial: { skills: ['style'] } });
    const boxes = screen.getAllByRole('checkbox') as HTMLInputElement[];
    expect(boxes.map((b) => [b.checked, b.disabled])).toEqual([
      [false, true],
      [false, true],
      [true, false],
    ]);
    expect(screen.queryByRole('button', { name: '全部提取' })).toBeNull();
    expect(screen.getByText('文风蒸馏深度')).toBeTruthy();
    fireEvent.click(boxes[2]);
    expect(screen.queryByText('文风蒸馏深度')).toBeNull();
    expect((screen.getByRole('button', { name: '开始分析' }) as HTMLButtonElement).disabled).toBe(true);
  });
});

const character = (more: Partial<BookCharacter> = {}): BookCharacter => ({
  id: 'c1', name: '林夜', aliases: [], importance: 8, category: 'protagonist', firstAppearance: 1, lastAppearance: 9, appearanceCount: 9, description: '少年', personality: '', motivation: '复仇',
  growthArc: '', behaviorPatterns: '隐忍', speechStyle: '', goals: [], fears: [], relationships: [], keyEvents: [], representativeQuotes: [], corpus: '', ...more,
});
const detail = (more: Partial<BookDetail> = {}): BookDetail => ({
  id: 'book-t1', path: B, metadata: { title: '长夜', totalChapters: 9, totalWords: 9, sourceType: 'file', createdAt: 1, updatedAt: 1 }, characters: [character()], recognizedCharacters: [],
  skills: [{ id: 's1', characterId: 'c1', characterName: '林夜', skillContent: '# 林夜', sourceBook: '长夜', chapterRange: [], createdAt: 1, filePath: `${B}/skills/林夜-skill.md` }],
  styleProfile: null, styleStatus: 'missing', boundAurasCount: 0, addedAuraCharacterIds: [], analysisManifest: null, evidence: [], ...more,
});

describe('library actions that ask first', () => {
  const seed = () => {
    bridge.put(`${B}/characters/c1.json`, '{}');
    bridge.put(`${B}/skills/林夜-skill.md`, '# 林夜');
    bridge.put(`${B}/style-profile.json`, '{}');
    bridge.put(`${B}/style.md`, '# 文风');
    bridge.put(`${B}/story-maps/story-map-5/story-map.json`, '{"chapters":[]}');
  };
  const notes: string[] = [];
  const notify = (_k: string, m: string) => void notes.push(m);
  const no = async (_question: string) => false;
  const yes = async (_question: string) => true;

  it('declining each question changes nothing', async () => {
    seed();
    const before = bridge.snapshot(B);
    const profile = { schemaVersion: 2 } as BookDetail['styleProfile'];
    expect(await deleteBookCharacter(P, detail(), character(), no, notify)).toBe(false);
    expect(await deleteBookStyle(P, detail({ styleProfile: profile, styleStatus: 'available' }), no, notify)).toBe(false);
    expect(await deleteStoryMapEntry(detail(), { dirName: 'story-map-5', title: '故事导图' }, no, notify)).toBe(false);
    const enabled = await upsertWritingStyle(P, { name: '旧书 · 文风', sourceBook: '旧书', profile: {} });
    await setEnabledWritingStyle(P, enabled.id);
    expect(await toggleBookStyle(P, detail({ styleProfile: profile, styleStatus: 'available' }), { enabledStyle: enabled, bindings: [] }, no, notify)).toBe(false);
    expect(bridge.snapshot(B)).toEqual(before);
    expect((await loadWritingStyleStore(P)).enabledStyleId).toBe(enabled.id);
  });

  it('accepting a character deletion moves its record and skill to the trash', async () => {
    seed();
    expect(await deleteBookCharacter(P, detail(), character(), yes, notify)).toBe(true);
    expect(bridge.exists(`${B}/characters/c1.json`)).toBe(false);
    expect(bridge.exists(`${B}/skills/林夜-skill.md`)).toBe(false);
    expect((await listProjectTrash(P)).map((e) => e.kind)).toEqual(['skill', 'skill']);
    expect(notes.at(-1)).toBe('已删除角色「林夜」（含档案与 Skill）。');
  });

  it('enabling the already enabled style disables it without a question; deleting an enabled style disables it', async () => {
    const entry = await upsertWritingStyle(P, { name: '长夜 · 文风', sourceBook: '长夜', profile: {} });
    await setEnabledWritingStyle(P, entry.id);
    const asked = vi.fn(yes);
    expect(await toggleBookStyle(P, detail({ styleStatus: 'enabled' }), { enabledStyle: entry, bindings: [] }, asked, notify)).toBe(true);
    expect(asked).not.toHaveBeenCalled();
    expect((await loadWritingStyleStore(P)).enabledStyleId).toBeNull();

    seed();
    await setEnabledWritingStyle(P, entry.id);
    const question = vi.fn(yes);
    expect(await deleteBookStyle(P, detail({ styleProfile: { schemaVersion: 2 } as BookDetail['styleProfile'], styleStatus: 'enabled' }), question, notify)).toBe(true);
    expect(question.mock.calls[0][0]).toContain('\n该文风当前已启用，删除时会一并取消启用。');
    expect((await loadWritingStyleStore(P)).enabledStyleId).toBeNull();
    expect(bridge.exists(`${B}/style-profile.json`)).toBe(false);
    expect(bridge.exists(`${B}/style.md`)).toBe(false);
  });
});

describe('pinning a passage', () => {
  const snippet = (id: string, text: string) => ({ version: 1, id, skill: 'style', chapterId: 'ch-0001', chapterOrder: 1, text, tags: [], enabled: true, userPinned: false });
  it('keeps a pinned passage through the next publish of its skill, an unpinned one not', async () => {
    await replaceAutomaticEvidence(B, 'style', [snippet('a', '甲段'), snippet('b', '乙段')]);
    await setEvidencePinned(B, 'a', true);
    await replaceAutomaticEvidence(B, 'style', [snippet('c', '丙段')]);
    const texts = JSON.parse(bridge.text(`${B}/analysis/evidence.json`)!).snippets.map((s: { text: string; userPinned: boolean }) => [s.text, s.userPinned]);
    expect(texts).toEqual([
      ['甲段', true],
      ['丙段', false],
    ]);
  });
  it.each([
    ['a damaged file', '{broken', /已损坏/],
    ['an unknown passage', JSON.stringify({ version: 1, bookId: 'book-t1', snippets: [], updatedAt: 0 }), /未找到该证据片段/],
  ])('refuses %s and leaves it as it is', async (_name, text, message) => {
    bridge.put(`${B}/analysis/evidence.json`, text);
    await expect(setEvidencePinned(B, 'a', true)).rejects.toThrow(message);
    expect(bridge.text(`${B}/analysis/evidence.json`)).toBe(text);
  });
});
