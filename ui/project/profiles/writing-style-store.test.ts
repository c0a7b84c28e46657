import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../../platform';
import { FakeBridge } from '../../platform/test-support/fake-bridge';
import { resetFileServiceForTests } from '../fs';
import { excerptChapterBody, selectRelevantChapters, type ChapterMetaEntry } from '../book-analysis/chapter-meta';
import {
  buildWritingStylePromptBlock,
  isSafePathSegment,
  loadEnabledWritingStyle,
  loadWritingStyleStore,
  setEnabledWritingStyle,
  shortenToLimit,
  upsertWritingStyle,
} from './writing-style-store';
import type { StyleProfile } from './style-profile-schema';

const P = 'C:\\书\\长夜';
const ROOT = 'C:/书/长夜';
const STORE = `${ROOT}/.kavi/writing-style.json`;
const BOOK = `${ROOT}/book-analysis/b1`;
let bridge: FakeBridge;

const profile = (extra: StyleProfile = {}): StyleProfile => ({
  schemaVersion: 2,
  layers: { languageDna: 'L1' },
  integratedDna: '## 语言特征\n短句为主\n\n## 风格硬约束\n1. 只写动作',
  constitution: '1. 只写动作\n2. 不抒情',
  samples: ['样本甲', '样本乙'],
  ...extra,
});

const meta = (chapterId: string, order: number, extra: Partial<ChapterMetaEntry> = {}): ChapterMetaEntry => ({
  chapterId,
  order,
  title: `第${order}章`,
  wordCount: 1000,
  hookType: '',
  structurePattern: '',
  sceneCount: 1,
  topicTags: [],
  dialogueRatio: 0,
  updatedAt: 0,
  ...extra,
});

beforeEach(() => {
  bridge = new FakeBridge();
  setTransport(bridge);
  resetFileServiceForTests();
});

afterEach(() => vi.useRealTimers());

async function enableBook(extra: Partial<Parameters<typeof upsertWritingStyle>[1]> = {}) {
  const entry = await upsertWritingStyle(P, { name: '长河 · 文风', sourceBook: '长河', profile: profile(), ...extra });
  await setEnabledWritingStyle(P, entry.id);
  return entry;
}

describe('the style store', () => {
  it('reads no file as the empty store and gives no block', async () => {
    expect(await loadWritingStyleStore(P)).toEqual({ version: 1, enabledStyleId: null, styles: [] });
    expect(await loadEnabledWritingStyle(P)).toBeNull();
    expect(await buildWritingStylePromptBlock(P)).toBe('');
  });

  it('keeps one entry per book title with its first id and creation time', async () => {
    vi.useFakeTimers({ now: 1000, toFake: ['Date'] });
    const first = await upsertWritingStyle(P, { name: '甲', sourceBook: '长河', profile: profile(), sourceBookId: 'b1', evidenceIds: ['e1'] });
    vi.setSystemTime(5000);
    const second = await upsertWritingStyle(P, { name: '乙', sourceBook: '长河', profile: profile({ samples: ['新'] }) });
    expect(second).toMatchObject({ id: first.id, createdAt: 1000, updatedAt: 5000, name: '乙' });
    // Re-enabling from the library with only name, book and profile forgets the book id and evidence.
    expect(second).not.toHaveProperty('sourceBookId');
    expect(second).not.toHaveProperty('evidenceIds');
    const stored = JSON.parse(bridge.text(STORE)!);
    expect(stored.styles).toHaveLength(1);
    expect(first.id).toMatch(/^style-1000-[0-9a-z]{1,6}$/);
    expect(bridge.text(STORE)).toContain('\n  "version": 1');
  });

  it('stores null for an id that names no entry and treats a removed enabled entry as none', async () => {
    await enableBook();
    expect((await setEnabledWritingStyle(P, 'style-gone')).enabledStyleId).toBeNull();
    bridge.put(STORE, JSON.stringify({ version: 1, enabledStyleId: 'style-x', styles: [] }));
    expect(await loadEnabledWritingStyle(P)).toBeNull();
  });

  it('copies a damaged store aside before the first write over it', async () => {
    vi.useFakeTimers({ now: 7777, toFake: ['Date'] });
    bridge.put(STORE, '{"styles": [ broken');
    expect(await loadWritingStyleStore(P)).toMatchObject({ styles: [], damaged: true });
    await upsertWritingStyle(P, { name: '甲', sourceBook: '长河', profile: profile() });
    expect(bridge.text(`${STORE}.corrupt-7777`)).toBe('{"styles": [ broken');
    expect(JSON.parse(bridge.text(STORE)!).styles).toHaveLength(1);
    await upsertWritingStyle(P, { name: '乙', sourceBook: '短歌', profile: profile() });
    expect([...bridge.files.keys()].filter((k) => k.includes('.corrupt-'))).toHaveLength(1);
  });

  it('refuses to write when the damaged file cannot be copied aside', async () => {
    bridge.put(STORE, 'not json');
    bridge.failWhen('copy_file', () => '磁盘已满');
    await expect(upsertWritingStyle(P, { name: '甲', sourceBook: '长河', profile: profile() })).rejects.toThrow('磁盘已满');
    expect(bridge.text(STORE)).toBe('not json');
  });

  it('runs overlapping changes one after another so none is lost', async () => {
    await Promise.all(['甲', '乙', '丙', '丁'].map((book) => upsertWritingStyle(P, { name: book, sourceBook: book, profile: profile() })));
    expect(JSON.parse(bridge.text(STORE)!).styles.map((s: { sourceBook: string }) => s.sourceBook)).toEqual(['甲', '乙', '丙', '丁']);
  });

  it('rejects with the command message when saving fails', async () => {
    bridge.failWhen('write_file_atomic', () => '没有写入权限');
    await expect(setEnabledWritingStyle(P, null)).rejects.toThrow('没有写入权限');
  });
});

describe('the style prompt block', () => {
  it('writes the golden block of an enabled style with samples', async () => {
    await enableBook();
    expect(await buildWritingStylePromptBlock(P)).toBe(
      [
        '目标文风来源：《长河》。',
        '只模仿这种叙事密度、描写克制度、句式与节奏。严禁借用下方参考片段中的人物、地名、设定、情节——它们只是文风样例，不是剧情素材。',
        '',
        '风格硬约束：',
        '1. 只写动作\n2. 不抒情',
        '',
        'Writing DNA 要点（写作时逐条对照）：',
        '## 语言特征\n短句为主',
        '',
        '文风参考片段（只学写法，不要照抄内容）：',
        '- 样本甲',
        '- 样本乙',
      ].join('\n'),
    );
  });

  it('shortens the constitution and stops passages at the limit', async () => {
    await enableBook({ profile: profile({ constitution: '约'.repeat(1000), samples: ['甲'.repeat(1000), '  ', '乙'.repeat(1200), '丙'.repeat(400), '丁'.repeat(100)] }) });
    const block = await buildWritingStylePromptBlock(P);
    expect(block).toContain(`风格硬约束：\n${'约'.repeat(800)}…\n`);
    expect(block.split('\n').filter((l) => l.startsWith('- ')).map((l) => l.length - 2)).toEqual([1000, 1200]);
    expect(await buildWritingStylePromptBlock(P, { includeSamples: false })).not.toContain('文风参考片段');
  });

  it('adds no DNA points when the document is only its constitution, and never splits a pair when shortening', async () => {
    await enableBook({ profile: profile({ integratedDna: '## 风格硬约束\n1. 只写动作', constitution: `${'约'.repeat(9)}𠀀尾` }) });
    const block = await buildWritingStylePromptBlock(P, { constitutionCharLimit: 10 });
    expect(block).not.toContain('Writing DNA 要点');
    expect(block).toContain(`风格硬约束：\n${'约'.repeat(9)}…`);
    expect(/[\uD800-\uDBFF](?![\uDC00-\uDFFF])/.test(block)).toBe(false);
  });

  it('prefers chapters close to the task, skipping ids that would leave the book folder', async () => {
    await enableBook({ sourceBookId: 'b1', evidenceIds: ['e1'] });
    bridge.put(
      `${BOOK}/analysis/chapter-meta.json`,
      JSON.stringify({ version: 1, bookId: 'b1', updatedAt: 1, entries: [meta('c1', 1, { topicTags: ['宗门试炼'] }), meta('../x', 2, { topicTags: ['宗门试炼'] }), meta('c3', 3)] }),
    );
    bridge.put(`${BOOK}/chapters/c1.md`, '---\ntitle: 一\n---\n# 第一章\n他走进山门。');
    bridge.put(`${ROOT}/book-analysis/x.md`, '不该读到');
    bridge.put(`${BOOK}/chapters/c3.md`, '夜里下雨。');
    const block = await buildWritingStylePromptBlock(P, { task: '写一场宗门试炼', relevantChapterCount: 3 });
    expect(block.endsWith('题材最接近的原文片段（用来校准句子呼吸与段落衔接，只学写法，不要照抄内容）：\n- 他走进山门。\n- 夜里下雨。')).toBe(true);
    expect(bridge.calls.filter((c) => c.command === 'read_file').map((c) => c.args.path)).not.toContain(`${ROOT}/book-analysis/x.md`);
  });

  it('skips the relevance lookup for an empty task and uses the enabled style evidence instead', async () => {
    await enableBook({ sourceBookId: 'b1', evidenceIds: ['e1', 'e2', 'e3'] });
    bridge.put(`${BOOK}/analysis/chapter-meta.json`, JSON.stringify({ version: 1, bookId: 'b1', updatedAt: 1, entries: [meta('c1', 1)] }));
    bridge.put(
      `${BOOK}/analysis/evidence.json`,
      JSON.stringify({
        version: 1,
        bookId: 'b1',
        updatedAt: 1,
        snippets: [
          { id: 'e2', skill: 'style', chapterId: 'c1', text: '证据二', enabled: true, userPinned: false },
          { id: 'e1', skill: 'style', chapterId: 'c1', text: '证据一', enabled: true, userPinned: false },
          { id: 'e3', skill: 'style', chapterId: 'c1', text: '关掉的', enabled: false, userPinned: false },
          { id: 'e9', skill: 'style', chapterId: 'c1', text: '没选的', enabled: true, userPinned: false },
          { id: 'e1', skill: 'plot', chapterId: 'c1', text: '剧情的', enabled: true, userPinned: false },
        ],
      }),
    );
    const block = await buildWritingStylePromptBlock(P, { task: '  ' });
    expect(block.endsWith('文风参考片段（只学写法，不要照抄内容）：\n- 证据二\n- 证据一')).toBe(true);
    expect(bridge.calls.some((c) => String(c.args.path ?? '').endsWith('chapter-meta.json'))).toBe(false);
  });

  it('falls back to the samples when the book id is unsafe or no chapter fits', async () => {
    await enableBook({ sourceBookId: '..', evidenceIds: ['e1'] });
    expect(await buildWritingStylePromptBlock(P, { task: '宗门' })).toContain('- 样本甲');
  });

  it('rejects when the evidence file cannot be checked', async () => {
    await enableBook({ sourceBookId: 'b1', evidenceIds: ['e1'] });
    bridge.failWhen('file_exists', () => '设备未就绪');
    await expect(buildWritingStylePromptBlock(P)).rejects.toThrow('设备未就绪');
  });
});

describe('path segments and shortening', () => {
  it.each([
    ['c1', true],
    ['第一章', true],
    ['a..b', false],
    ['../x', false],
    ['a/b', false],
    ['a\\b', false],
    ['.hidden', false],
    ['a\0b', false],
    ['', false],
    [42, false],
  ])('%j is a safe segment: %s', (id, safe) => {
    expect(isSafePathSegment(id)).toBe(safe);
  });

  it.each([
    ['  短  ', 5, '短'],
    ['一二三四五六', 5, '一二三四五…'],
    ['一二三四𠀀', 5, '一二三四…'],
  ])('shortens %j to %i', (text, limit, expected) => {
    expect(shortenToLimit(text, limit)).toBe(expected);
  });
});

describe('chapter notes', () => {
  it('fills up with long recent chapters when nothing matches', () => {
    const entries = [meta('a', 1, { wordCount: 100 }), meta('b', 2, { wordCount: 900 }), meta('c', 3, { wordCount: 50 }), meta('d', 4, { wordCount: 2000 }), meta('e', 5, { wordCount: 850 })];
    expect(selectRelevantChapters(entries, '无关', 3).map((e) => e.chapterId)).toEqual(['e', 'd', 'b']);
    expect(selectRelevantChapters(entries, '第2章', 2).map((e) => e.chapterId)).toEqual(['b', 'e']);
    expect(selectRelevantChapters(entries, '任何', 0)).toEqual([]);
  });

  it.each([
    ['# 标题\n  一句。二句。', 100, '一句。二句。'],
    ['一二三四五。六七八。', 8, '一二三四五。'],
    ['一二三四五六七八九十。', 4, '一二三四'],
    ['# 只有标题', 10, ''],
  ])('excerpts %j within %i', (body, max, expected) => {
    expect(excerptChapterBody(body, max)).toBe(expected);
  });
});
