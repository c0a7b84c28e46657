import { beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../platform';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import { resetFileServiceForTests } from '../project/fs';
import { bookChapterFileText } from '../project/book-analysis/library';
import type { ChatMessage, LlmConfig } from '../llm';
import { createCharactersAdapter } from './characters-adapter';
import { characterEvidence, extractCharactersFromChapters } from './characters-extraction';
import { mergeCharacterRecords } from './characters-merge';
import { llmRecognizeCharacters, parseRecognitionAnswer, recognitionPrompt, sampleRecognitionChapters } from './characters-recognition';
import { characterIdOf, type BookCharacter, type RecognizedCharacter } from './characters-records';

const asked: ChatMessage[][] = [];
let answer: (messages: ChatMessage[]) => string | Promise<string> = () => '[]';
vi.mock('./analysis-model', () => ({
  askAnalysisModel: async (_config: unknown, messages: ChatMessage[]) => {
    asked.push(messages);
    return answer(messages);
  },
}));

const P = '/书/长夜';
const B = `${P}/book-analysis/book-t1`;
const MODEL: LlmConfig = { provider: 'openai', apiKey: 'sk-x', model: 'gpt-a' };
let bridge: FakeBridge;

beforeEach(() => {
  bridge = new FakeBridge();
  setTransport(bridge);
  resetFileServiceForTests();
  asked.length = 0;
  answer = () => '[]';
  bridge.put(`${B}/metadata.json`, JSON.stringify({ title: '长夜', totalChapters: 4, totalWords: 100, sourceType: 'file', createdAt: 1, updatedAt: 1 }));
  for (let i = 1; i <= 4; i++) bridge.put(`${B}/chapters/ch-000${i}.md`, bookChapterFileText({ title: `第${i}章`, content: `第${i}章：张三对李四说，明日启程。`, order: i }));
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});

const textOf = (m: ChatMessage) => (typeof m.content === 'string' ? m.content : m.content.map((p) => (p.type === 'text' ? p.text : '')).join(''));

describe('reading the recognition answer', () => {
  it.each([
    ['a fenced answer with Chinese keys and a score as text', '```json\n[{"角色名":"林月如","出现章节":[0,2],"重要度":"85"}]\n```', { name: '林月如', importanceScore: 85, category: '主角', chapterIndices: [0, 2], appearances: 2 }],
    ['a score above the scale', '[{"name":"李逍遥","importanceScore":150}]', { importanceScore: 100, category: '主角' }],
    ['a missing score', '[{"name":"赵灵儿"}]', { importanceScore: 50, category: '配角' }],
    ['a low score', '[{"姓名":"店小二","score":12.4}]', { importanceScore: 12, category: '次要' }],
    ['a given category kept over the score', '[{"name":"酒剑仙","importance":90,"category":"配角"}]', { importanceScore: 90, category: '配角' }],
    ['an unknown category judged by the score', '[{"name":"姥姥","分数":40,"类别":"反派"}]', { category: '配角' }],
    ['indexes outside the chapters given', '[{"name":"王小虎","chapterIndices":[-1,1,3,9,1.5,"2"]}]', { chapterIndices: [1, 3], appearances: 2 }],
    ['no valid index at all', '[{"name":"苏媚","chapters":[7,8]}]', { chapterIndices: [], appearances: 1 }],
    ['aliases under another key', '[{"characterName":" 张三 ","称谓":["三哥",3,""]}]', { name: '张三', aliases: ['三哥'] }],
  ])('%s', (_name, text, expected) => {
    const [c] = parseRecognitionAnswer(text, 4, '仙剑');
    expect(c).toMatchObject(expected);
    expect(c.id).toMatch(/^[0-9a-f]{12}$/);
  });

  it('drops elements without a name and sorts by score', () => {
    const list = parseRecognitionAnswer('说明文字 [{"name":"甲","importanceScore":10},{"importanceScore":99},{"name":"乙","importanceScore":60},"丙"] 结束', 4);
    expect(list.map((c) => c.name)).toEqual(['乙', '甲']);
  });

  it.each([
    ['没有找到角色', 'LLM 响应中未找到 JSON 数组'],
    ['[{"name":"甲",}]', 'LLM 响应 JSON 解析失败'],
  ])('%s rejects with %s', (text, message) => {
    expect(() => parseRecognitionAnswer(text, 4)).toThrow(message);
  });

  it('the id follows the name and the source book', () => {
    const [a] = parseRecognitionAnswer('[{"name":"张三"}]', 1, '甲书');
    const [b] = parseRecognitionAnswer('[{"name":"张三"}]', 1, '乙书');
    expect(a.id).not.toBe(b.id);
  });
});

describe('recognition samples', () => {
  it('thirty chapters send twelve samples, the first and the last among them', () => {
    const chapters = Array.from({ length: 30 }, (_, i) => ({ index: i, content: `第${i + 1}章正文`.padEnd(900, '文') }));
    const picked = sampleRecognitionChapters(chapters).map((c) => c.index);
    expect(picked).toHaveLength(12);
    expect(picked[0]).toBe(0);
    expect(picked[11]).toBe(29);
    const prompt = recognitionPrompt(chapters);
    expect(prompt.match(/【第 \d+ 章】/g)).toHaveLength(12);
    expect(prompt).toContain('【第 30 章】');
    expect(prompt.startsWith('你是一个中文小说角色分析助手。下面是若干章节的小说节选（每章 800 字以内）。')).toBe(true);
    // Each sample is cut to 800 characters.
    expect(prompt).not.toContain('文'.repeat(801));
  });

  it('a range of up to twelve chapters is sent whole', () => {
    expect(sampleRecognitionChapters([1, 2, 3])).toEqual([1, 2, 3]);
  });
});

describe('recognising with the stage cache', () => {
  const chapters = [0, 1, 2].map((index) => ({ index, content: `第${index + 1}章：张三出场。` }));

  it('a second recognition of the same chapters asks no model; a forced one does', async () => {
    answer = () => '[{"name":"张三","importanceScore":80,"chapterIndices":[0]}]';
    const first = await llmRecognizeCharacters({ chapters, llmConfig: MODEL, sourceBook: '长夜', bookPath: B });
    expect(first.map((c) => c.name)).toEqual(['张三']);
    const again = await llmRecognizeCharacters({ chapters, llmConfig: MODEL, sourceBook: '长夜', bookPath: B });
    expect(again).toEqual(first);
    expect(asked).toHaveLength(1);
    await llmRecognizeCharacters({ chapters, llmConfig: MODEL, sourceBook: '长夜', bookPath: B, forceRefresh: true });
    expect(asked).toHaveLength(2);
  });

  it('an answer with no character is not kept, so the next recognition asks again', async () => {
    answer = () => '[]';
    expect(await llmRecognizeCharacters({ chapters, llmConfig: MODEL, bookPath: B })).toEqual([]);
    await llmRecognizeCharacters({ chapters, llmConfig: MODEL, bookPath: B });
    expect(asked).toHaveLength(2);
  });

  it('a cancelled recognition asks nothing', async () => {
    const c = new AbortController();
    c.abort();
    await expect(llmRecognizeCharacters({ chapters, llmConfig: MODEL, signal: c.signal })).rejects.toThrow('用户取消识别');
    expect(asked).toHaveLength(0);
  });
});

function record(name: string, more: Partial<BookCharacter> = {}): BookCharacter {
  return {
    id: characterIdOf(name), name, aliases: [], importance: 5, category: 'supporting', firstAppearance: 1, lastAppearance: 1, appearanceCount: 1,
    description: '', personality: '', motivation: '', growthArc: '', behaviorPatterns: '', speechStyle: '', goals: [], fears: [],
    relationships: [], keyEvents: [], representativeQuotes: [], corpus: '', ...more,
  };
}

describe('merging the chunks’ characters', () => {
  it('张三 (alias 三哥) and 三哥 (alias 张老三) become one with both aliases, summed appearances and the longer description', () => {
    const merged = mergeCharacterRecords([
      record('张三', { aliases: ['三哥'], appearanceCount: 3, description: '镖师', firstAppearance: 2, lastAppearance: 4, category: 'supporting' }),
      record('王五', { appearanceCount: 2, importance: 6, description: '掌柜' }),
      record('三哥', { aliases: ['张老三'], appearanceCount: 2, description: '走南闯北的老镖师', firstAppearance: 1, lastAppearance: 9, category: 'protagonist', importance: 8 }),
    ]);
    const zhang = merged.find((c) => c.name === '张三')!;
    expect(merged).toHaveLength(2);
    expect(zhang.aliases.sort()).toEqual(['三哥', '张老三'].sort());
    expect(zhang).toMatchObject({ appearanceCount: 5, description: '走南闯北的老镖师', firstAppearance: 1, lastAppearance: 9, category: 'protagonist', importance: 8, id: characterIdOf('张三') });
    expect(zhang.candidateCategory).toBe('protagonist');
  });

  it('a chain links records that share nothing directly, and texts and lists are combined without repeats', () => {
    const merged = mergeCharacterRecords([
      record('甲', { aliases: ['乙'], growthArc: '从怯懦到果决', goals: ['复仇'], keyEvents: [{ chapterId: 'ch-0001', description: '出走' }] }),
      record('丙', { aliases: ['丁'], growthArc: '从怯懦到果决', goals: ['复仇', '守护'], keyEvents: [{ chapterId: 'ch-0001', description: ' 出走 ' }] }),
      record('乙', { aliases: ['丙'], growthArc: '学会放下', appearanceCount: 4 }),
    ]);
    expect(merged).toHaveLength(1);
    expect(merged[0]).toMatchObject({ name: '乙', growthArc: '从怯懦到果决；学会放下', goals: ['复仇', '守护'] });
    expect(merged[0].keyEvents).toHaveLength(1);
  });

  it.each([
    ['seen once, importance 2, only a description: dropped', record('路人', { importance: 2, description: '路过' }), 0],
    ['seen twice: kept', record('路人', { importance: 2, description: '路过', appearanceCount: 2 }), 1],
    ['importance 3: kept', record('路人', { importance: 3, description: '路过' }), 1],
    ['two filled fields: kept', record('路人', { importance: 2, description: '路过', personality: '胆小' }), 1],
  ])('%s', (_name, c, kept) => {
    expect(mergeCharacterRecords([c])).toHaveLength(kept);
  });

  it('sorts by score: appearances, importance and completeness', () => {
    const merged = mergeCharacterRecords([record('低', { appearanceCount: 2, importance: 3 }), record('高', { appearanceCount: 6, importance: 9, description: '主角' })]);
    expect(merged.map((c) => [c.name, c.candidateScore])).toEqual([
      ['高', 2 * 6 + 9 + 2],
      ['低', 2 * 2 + 3],
    ]);
  });
});

const TARGETS: RecognizedCharacter[] = [
  { id: 'a1', name: '张三', aliases: [], appearances: 2, chapterIndices: [1], importanceScore: 85, category: '主角', sourceBook: '长夜' },
  { id: 'a2', name: '李四', aliases: [], appearances: 1, chapterIndices: [], importanceScore: 40, category: '配角', sourceBook: '长夜' },
];

describe('the per-chunk analysis', () => {
  it('asks once per target with the chapters it appears in, and keeps quotes as evidence', async () => {
    answer = (m) => {
      const text = textOf(m[0]);
      if (text.includes('"张三"')) return '好的：{"name":"张三","category":"protagonist","description":"镖师","representativeQuotes":[{"chapterId":"ch-0002","text":"  明日启程。  "},{"chapterId":"ch-0002"}]}';
      return '我无法回答';
    };
    const out = await extractCharactersFromChapters({ bookPath: B, selectedChapterIds: ['ch-0001', 'ch-0002'], llmConfig: MODEL, targetCharacters: TARGETS, rangeStartOrder: 1 });
    expect(asked).toHaveLength(2);
    const zhang = textOf(asked[0][0]);
    expect(zhang).toContain('【ch-0002 · 第2章 · 第2章】');
    expect(zhang).not.toContain('【ch-0001');
    expect(zhang).toContain('只返回JSON，不要其他说明。');
    // Without a chapter of its own the target gets all of the chunk.
    expect(textOf(asked[1][0])).toContain('【ch-0001');
    expect(out.characters.map((c) => c.name)).toEqual(['张三']);
    expect(out.characters[0]).toMatchObject({ importance: 9, appearanceCount: 2, firstAppearance: 2, lastAppearance: 2, representativeQuotes: [{ chapterId: 'ch-0002', text: '  明日启程。  ' }] });
    expect(out.warnings).toEqual(['角色详情提取失败（李四）：已跳过']);
    const evidence = characterEvidence(out.characters, { taskId: 't', bookId: 'book-t1', chunkId: 'chunk-0001-0002', startOrder: 1, chapterIds: ['ch-0001', 'ch-0002'] }, 5);
    expect(evidence).toEqual([
      expect.objectContaining({ id: 'evidence-t-characters-chunk-0001-0002-1', chapterId: 'ch-0002', chapterOrder: 2, text: '明日启程。', tags: ['张三', '角色塑造'], reason: '体现张三的动机、语言或行为模式', enabled: true, userPinned: false }),
    ]);
  });

  it('fails only when no chapter can be read', async () => {
    await expect(extractCharactersFromChapters({ bookPath: B, selectedChapterIds: ['ch-0099'], llmConfig: MODEL, targetCharacters: TARGETS })).rejects.toThrow('未能读取到任何章节内容');
  });
});

describe('publishing the characters', () => {
  it('writes the files, the evidence of published characters, the manifest entry, the index, and starts the audit', async () => {
    const replaced: unknown[] = [];
    const verified: string[] = [];
    const rebuilt: string[] = [];
    const adapter = createCharactersAdapter({
      replaceEvidence: async (_b, _s, snippets) => void replaced.push(...snippets),
      rebuildContextIndex: async (p) => void rebuilt.push(p),
      verifyInBackground: (b, s) => void verified.push(`${b}:${s}`),
    });
    const task = { id: 't', bookId: 'book-t1', range: { startOrder: 1, endOrder: 4 }, modules: { characters: { skill: 'characters', range: { startOrder: 1, endOrder: 4 } } } } as never;
    const zhang = record('张三', { aliases: ['三哥'], appearanceCount: 3 });
    const evidence = (tag: string, id: string) => ({ id, skill: 'characters', chapterId: 'ch-0001', text: 'x', tags: [tag, '角色塑造'], enabled: true, userPinned: false });
    const path = await adapter.publish({
      task, skill: 'characters', bookPath: B, projectPath: P, llmConfig: MODEL, signal: new AbortController().signal, onProgress: () => undefined, onRequestTrace: () => undefined,
      result: { characters: [zhang] }, evidence: [evidence('三哥', 'e1'), evidence('路人', 'e2')],
    });
    expect(path).toBe(`${B}/characters`);
    expect(JSON.parse(bridge.text(`${B}/characters/${zhang.id}.json`)!).name).toBe('张三');
    expect(replaced.map((e) => (e as { id: string }).id)).toEqual(['e1']);
    expect(JSON.parse(bridge.text(`${B}/analysis/manifest.json`)!).modules.characters).toMatchObject({
      status: 'completed',
      resultPath: `${B}/characters`,
      summary: '识别 1 个候选角色，覆盖第 1～4 章，等待用户选择生成 Skill。',
    });
    expect(rebuilt).toEqual([P]);
    expect(verified).toEqual([`${B}:characters`]);
  });

  it('waits for the character files and the evidence before the manifest and the index, and a failed write fails the publish', async () => {
    const task = { id: 't', bookId: 'book-t1', range: { startOrder: 1, endOrder: 4 }, modules: { characters: { skill: 'characters', range: { startOrder: 1, endOrder: 4 } } } } as never;
    const zhang = record('张三', { appearanceCount: 3 });
    const publishWith = (adapter: ReturnType<typeof createCharactersAdapter>) =>
      adapter.publish({ task, skill: 'characters', bookPath: B, projectPath: P, llmConfig: MODEL, signal: new AbortController().signal, onProgress: () => undefined, onRequestTrace: () => undefined, result: { characters: [zhang] }, evidence: [] });
    const manifest = () => bridge.text(`${B}/analysis/manifest.json`);

    // The evidence lands late: nothing that reads it may run before.
    let land!: () => void;
    const seen: string[] = [];
    const slow = createCharactersAdapter({
      replaceEvidence: () => new Promise<void>((r) => (land = () => (seen.push('evidence'), r()))),
      // The index is made of the manifest's new contents, handed over once its write is asked for.
      rebuildContextIndex: async (_p, publishing) => {
        const given = (await publishing?.manifest) as { modules?: Record<string, unknown> } | undefined;
        seen.push(given?.modules?.characters ? 'index after manifest' : 'index without manifest');
      },
      verifyInBackground: () => undefined,
    });
    const done = publishWith(slow);
    for (let i = 0; i < 20 && !bridge.text(`${B}/characters/${zhang.id}.json`); i++) await new Promise((r) => setTimeout(r, 1));
    expect(bridge.text(`${B}/characters/${zhang.id}.json`)).toBeTruthy();
    expect(manifest()).toBeUndefined();
    land();
    await done;
    expect(seen).toEqual(['evidence', 'index after manifest']);

    // A failed evidence write: the publish fails, the manifest does not claim it, the index is not rebuilt.
    bridge.files.delete(`${B}/analysis/manifest.json`);
    const rebuilt: string[] = [];
    const failing = createCharactersAdapter({ replaceEvidence: async () => Promise.reject(new Error('证据文件写入失败')), rebuildContextIndex: async (p, publishing) => {
        await Promise.all([publishing?.manifest, publishing?.evidence]);
        rebuilt.push(p);
      }, verifyInBackground: () => undefined });
    await expect(publishWith(failing)).rejects.toThrow('证据文件写入失败');
    expect(manifest()).toBeUndefined();
    expect(rebuilt).toEqual([]);
  });

  it('reads the metadata, the evidence and the manifest side by side, and writes nothing into a book without metadata', async () => {
    const task = { id: 't', bookId: 'book-t1', range: { startOrder: 1, endOrder: 4 }, modules: { characters: { skill: 'characters', range: { startOrder: 1, endOrder: 4 } } } } as never;
    const zhang = record('张三', { appearanceCount: 3 });
    const evidence = [{ version: 1, id: 'e1', bookId: 'book-t1', skill: 'characters', taskId: 't', chapterId: 'ch-0001', chapterOrder: 1, text: '张三说', tags: ['张三'], reason: '', purpose: '', enabled: true, userPinned: false, createdAt: 1, updatedAt: 1 }] as never;
    const publish = () =>
      createCharactersAdapter({ rebuildContextIndex: async () => undefined, verifyInBackground: () => undefined }).publish({ task, skill: 'characters', bookPath: B, projectPath: P, llmConfig: MODEL, signal: new AbortController().signal, onProgress: () => undefined, onRequestTrace: () => undefined, result: { characters: [zhang] }, evidence });
    const reads = () => bridge.commands('read_file').map((c) => String(c.args.path).slice(B.length + 1));
    bridge.holdCommands.add('read_file');
    const done = publish();
    for (let i = 0; i < 50 && reads().length < 3; i++) await new Promise((r) => setTimeout(r, 0));
    expect(reads().sort()).toEqual(['analysis/evidence.json', 'analysis/manifest.json', 'metadata.json']);
    bridge.holdCommands.clear();
    bridge.release();
    await done;
    expect(JSON.parse(bridge.text(`${B}/analysis/manifest.json`)!).modules.characters.status).toBe('completed');

    bridge.files.delete(`${B}/metadata.json`);
    const before = bridge.snapshot(B);
    await expect(publish()).rejects.toThrow('未找到作品元数据，无法发布角色分析');
    expect(bridge.snapshot(B)).toEqual(before);
  });
});
