import { beforeEach, describe, expect, it } from 'vitest';
import type { FakeBridge } from '../platform/test-support/fake-bridge';
import { installFakeFiles } from '../project/test-support/fake-files';
import { extractFullDimensionContent, mergeIngestCharacters, sectionByKeywords, WORLD_RULE_KEYWORDS } from './extraction';
import type { StreamChatFn } from '../agent/agent-executor';

const P = '/书/长夜';
let bridge: FakeBridge;

beforeEach(() => {
  bridge = installFakeFiles();
  bridge.mkdirs(`${P}/wiki/chapters`);
});

const chapter = (n: number | null, title: string, body: string) => `---\ntitle: ${title}\n${n === null ? '' : `chapter_number: ${n}\n`}---\n${body}`;
const entry = (fields: Record<string, unknown>) => ({ entryType: 'character', title: fields.name, fields });

describe('extraction over a fixture novel', () => {
  it('keeps the last chapters by front-matter number, ignores unnumbered ones and never calls the model with ingest characters', async () => {
    bridge.put(`${P}/wiki/chapters/第1章.md`, chapter(1, '开端', '一'));
    bridge.put(`${P}/wiki/chapters/第2章.md`, chapter(2, '雨夜', '二'));
    bridge.put(`${P}/wiki/chapters/第3章.md`, chapter(3, '破晓', '三'));
    bridge.put(`${P}/wiki/chapters/第9章.md`, chapter(null, '无号', '九'));
    bridge.put(`${P}/.novel/snapshots/003.snapshot.json`, JSON.stringify({ chapterNumber: 3, summary: '天亮了' }));
    bridge.put(
      `${P}/.novel/chapter-ingest-output/001.output.json`,
      JSON.stringify({ wikiUpdatePatch: { entries: [entry({ name: '林砚', identity: '捕快', aliases: ['小林'], appearanceChapters: [1] })] } }),
    );
    bridge.put(
      `${P}/.novel/chapter-ingest-output/002.output.json`,
      JSON.stringify({ wikiUpdatePatch: { entries: [entry({ name: '林砚', faction: '官府', appearanceChapters: [2, 1] }), entry({ name: '阿九' })] } }),
    );
    bridge.put(`${P}/.novel/chapter-ingest-output/010.output.json`, '{坏的');
    bridge.put(`${P}/wiki/entities/林砚.md`, '林砚的档案页');
    bridge.put(`${P}/wiki/outlines/1-总纲.md`, '# 总纲\n## 世界观设定\n\n### 世界规则\n灯灭则城亡\n## 修炼体系\n三境');
    const calls: string[] = [];
    const streamChat: StreamChatFn = async (_c, messages, cb) => {
      calls.push(String(messages[1].content));
      cb.onDone();
    };
    const progress: number[] = [];
    const x = await extractFullDimensionContent(P, { sourceChapters: 2, llmConfig: { provider: 'openai', model: 'm' } as never, onProgress: (p) => progress.push(p) }, { streamChat });
    expect(x.chapterContents.map((c) => [c.chapterNumber, c.title, c.summary])).toEqual([
      [2, '雨夜', ''],
      [3, '破晓', '天亮了'],
    ]);
    expect(x.characters.map((c) => c.name)).toEqual(['林砚', '阿九']);
    expect(x.characters[0].profile).toBe('阵营：官府\n\n林砚的档案页');
    expect(x.worldRules).toBe('灯灭则城亡');
    expect(x.powerSystem).toBe('三境');
    expect(calls).toEqual([]);
    expect(progress).toEqual([5, 15, 25, 40, 55, 70, 85, 100]);
  });

  it('asks the model for characters when no ingest output names any', async () => {
    bridge.put(`${P}/wiki/chapters/第1章.md`, chapter(1, '开端', '林砚出城。'));
    const streamChat: StreamChatFn = async (_c, messages, cb) => {
      expect(String(messages[1].content)).toContain('## 第1章 开端\n\n林砚出城。');
      cb.onToken('好的：[{"name":"林砚","identity":"捕快","appearanceChapters":[1,"x"]},{"name":""}] 完');
      cb.onError(new Error('断流'));
    };
    const x = await extractFullDimensionContent(P, { sourceChapters: 5, llmConfig: { provider: 'openai', model: 'm' } as never }, { streamChat });
    expect(x.characters).toEqual([{ id: '林砚', name: '林砚', profile: '身份：捕快', aura: null, cognition: null, soul: '', skillContent: '' }]);
  });
});

describe('ingest character merging', () => {
  it('keeps the first entry’s aliases when a later entry has none, and goes on reading the file', () => {
    const merged = mergeIngestCharacters([
      { wikiUpdatePatch: { entries: [entry({ name: '林砚', aliases: ['小林'], cognition: { knows: ['密道'], doesNotKnow: [] } })] } },
      { wikiUpdatePatch: { entries: [entry({ name: '林砚', appearanceChapters: [4] }), entry({ name: ' 阿九 ', aliases: ['九儿'] }), { entryType: 'place', fields: { name: '城' } }] } },
    ]);
    expect(merged).toEqual([
      { name: '林砚', profile: '', cognition: { knows: ['密道'], doesNotKnow: [] }, aliases: ['小林'], appearanceChapters: [4] },
      { name: '阿九', profile: '', cognition: null, aliases: ['九儿'], appearanceChapters: [] },
    ]);
  });
});

describe('world rules from the outline', () => {
  it.each([
    ['an empty first section then a deeper heading with text', '## 世界观设定\n\n### 世界规则\n灯灭则城亡\n## 其他\n无', '灯灭则城亡'],
    ['no matching heading', '## 人物\n林砚', ''],
    ['a keyword in English letters compared lower-cased', '# 世界规则 v2\n规则', '规则'],
  ])('%s', (_n, outline, expected) => {
    expect(sectionByKeywords(outline, WORLD_RULE_KEYWORDS)).toBe(expected);
  });
});
