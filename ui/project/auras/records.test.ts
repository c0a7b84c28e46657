import { describe, expect, it } from 'vitest';
import {
  BUILT_IN_CHARACTER_AURAS,
  BUILT_IN_HONESTY,
  BUILT_IN_SOURCE_NOTE,
  CHARACTER_AURA_RESEARCH_FILES,
  CHARACTER_AURA_RESEARCH_STAGES,
  normalizeNameKey,
  splitLines,
  stageTitle,
  stripMarkdown,
  toPinyinKey,
  toSimplifiedChinese,
  truncateText,
} from './records';

const len = (s: string) => Array.from(s).length;

describe('the built-in table', () => {
  const rows = BUILT_IN_CHARACTER_AURAS;

  it('holds 43 rows whose categories sit on the fixed row numbers, first appearing in the fixed order', () => {
    expect(rows).toHaveLength(43);
    const byCategory: Record<string, number[]> = {
      历史帝王: [1, 2, 19, 43],
      谋臣权术: [3, 4, 5, 20],
      商业产品与科技工程: [6, 7, 8, 15],
      金融投资与教育传播: [9, 10, 11, 14],
      科学研究与教育传播: [12, 16, 17, 39],
      风险与哲学: [13],
      内容传播与增长: [18],
      小说角色: [21, 23, 25, 29, 30, 31, 34, 35, 36, 38, 40, 41],
      文学思想: [22, 42],
      历史枭雄: [24],
      诗人: [26, 37],
      哲学: [27, 28],
      文豪: [32],
      思想家: [33],
    };
    for (const [category, rowNumbers] of Object.entries(byCategory)) {
      const actual = rows.flatMap((r, i) => (r.category === category ? [i + 1] : []));
      expect(actual, category).toEqual(rowNumbers);
    }
    const firstAppearance = rows.map((r) => r.category).filter((c, i, all) => all.indexOf(c) === i);
    expect(firstAppearance).toEqual(Object.keys(byCategory));
  });

  it('keeps the fictional rows, ids, names and tags as given', () => {
    const fictional: Array<[number, string, string, string]> = [
      [21, 'builtin-lv-shu', '吕树', '吐槽、薅系统羊毛、嘴贫心善、反向操作'],
      [23, 'builtin-xiao-feng', '萧峰', '降龙十八掌、义字当先、塞外牛羊、悲壮英雄'],
      [25, 'builtin-fan-xian', '范闲', '穿越、庆余年、人间清醒、诗酒权谋'],
      [29, 'builtin-nezha', '哪吒', '我命由我不由天、混天绫、莲花化身、少年叛逆'],
      [30, 'builtin-er-lang-shen', '二郎神', '听调不听宣、八九玄功、灌江口、天神独立'],
      [31, 'builtin-sun-wukong', '孙悟空', '大闹天宫、七十二变、齐天大圣、棒扫不平'],
      [34, 'builtin-zhang-xiaofan', '张小凡', '诛仙、天地不仁、草庙村、隐忍黑化救赎'],
      [35, 'builtin-chen-pingan', '陈平安', '赔钱货、剑来、道理人情、草根逆袭'],
      [36, 'builtin-wang-xifeng', '王熙凤', '机关算尽、嘴甜心苦、凤辣子、管家毒舌'],
      [38, 'builtin-lin-daiyu', '林黛玉', '灵秀才情、葬花、木石前盟、以泪报恩'],
      [40, 'builtin-huang-rong', '黄蓉', '机智百出、全能女主、情深义重、巧计守城'],
      [41, 'builtin-hua-mulan', '花木兰', '替父从军、忠孝两全、伪装、勇毅、十二年'],
    ];
    for (const [row, id, name, tags] of fictional) {
      expect(rows[row - 1]).toMatchObject({ id, name, corpus: tags, category: '小说角色' });
    }
  });

  it('gives every row well-formed ids, tags and labelled prose of bounded length', () => {
    expect(new Set(rows.map((r) => r.id)).size).toBe(43);
    for (const r of rows) {
      expect(r.id, r.name).toMatch(/^builtin-[a-z0-9]+(-[a-z0-9]+)*$/);
      const tags = r.corpus.split('、');
      expect(tags.length, r.id).toBeGreaterThanOrEqual(3);
      expect(tags.length, r.id).toBeLessThanOrEqual(6);
      expect(tags.every((t) => t.length > 0), r.id).toBe(true);
      expect(len(r.corpus), r.id).toBeGreaterThanOrEqual(13);
      expect(len(r.corpus), r.id).toBeLessThanOrEqual(24);
      const prose: Array<[string | undefined, string]> = [
        [r.expressionDna, '表达特征：'],
        [r.mentalModel, '心智模型：'],
        [r.decisionHeuristics, '决策启发式：'],
        [r.valueAntiPatterns, '价值观反模式：'],
      ];
      for (const [text, label] of prose) {
        expect(text?.startsWith(label), `${r.id} ${label}`).toBe(true);
        expect(len(text!), `${r.id} ${label}`).toBeGreaterThanOrEqual(25);
        expect(len(text!), `${r.id} ${label}`).toBeLessThanOrEqual(145);
      }
    }
  });

  it('builds every record the same way from its row', () => {
    for (const r of rows) {
      expect(r.builtIn).toBe(true);
      expect(r.sourceNote).toBe(BUILT_IN_SOURCE_NOTE);
      expect(r.boundaries).toBe(BUILT_IN_HONESTY);
      expect(r.honestyBoundaries).toBe(BUILT_IN_HONESTY);
      expect(r.styleDescription).toBe(r.expressionDna);
      expect(r.notes).toBe(r.valueAntiPatterns);
      expect(r.behaviorRules.split('\n')).toEqual([r.mentalModel, r.decisionHeuristics]);
    }
  });

  it('puts each folder under skills/soulskill, with the tenth row joining its slug', () => {
    rows.forEach((r, i) => {
      const slug = r.id.replace(/^builtin-/, '');
      const folder = i === 9 ? slug.replace(/-/g, '') : slug;
      expect(r.skillFolder, r.id).toBe(`skills/soulskill/${folder}-perspective`);
    });
    expect(rows[20].skillFolder).toBe('skills/soulskill/lv-shu-perspective');
    expect(rows[9].id.replace(/^builtin-/, '')).toContain('-');
    expect(rows[9].skillFolder).not.toMatch(/-.*-perspective$/);
  });
});

describe('research stages', () => {
  it('lists six files in order with their labels, and stage titles drop the number', () => {
    expect(CHARACTER_AURA_RESEARCH_FILES.map((f) => f.fileName)).toEqual([
      '01-writings.md', '02-conversations.md', '03-expression-dna.md', '04-external-views.md', '05-decisions.md', '06-timeline.md',
    ]);
    expect(CHARACTER_AURA_RESEARCH_STAGES.every((s) => s.sections.length === 4)).toBe(true);
    expect(CHARACTER_AURA_RESEARCH_STAGES.map(stageTitle)).toEqual(['公开资料', '对话方式', '表达特征', '外部评价', '决策记录', '时间线']);
  });
});

describe('text operations', () => {
  it.each([
    ['一二三四五六七八九十', 10, '一二三四五六七八九十'],
    ['一二三四五六七八九十', 9, '一二三四五六七八九……'],
    ['  a \n\n b\tc  ', 10, 'a b c'],
    ['𠀀𠀀𠀀', 2, '𠀀𠀀……'],
  ])('truncateText(%j, %i)', (text, n, expected) => {
    expect(truncateText(text, n)).toBe(expected);
  });

  it('strips Markdown marks and links down to their text', () => {
    expect(stripMarkdown('## 标题\n- **要点** 看 [这里](http://x) 和 `代码`')).toBe('标题 要点 看 这里 和 代码');
  });

  it('splits lines trimming and dropping blanks', () => {
    expect(splitLines(' a \r\n\r\n b\n')).toEqual(['a', 'b']);
    expect(splitLines(undefined)).toEqual([]);
  });

  it.each([
    ['萧 ·峰', '萧峰'],
    ['Ｌｉｎ　Ｙａｎ', 'linyan'],
    ['「林黛玉」', '林黛玉'],
    ["O'Neil-Smith", 'oneilsmith'],
  ])('normalizeNameKey(%j) is %j', (text, key) => {
    expect(normalizeNameKey(text)).toBe(key);
  });

  it('gives toneless pinyin keys: homophones meet, Latin is lower-cased', () => {
    expect(toPinyinKey('Alice')).toBe('alice');
    expect(toPinyinKey('林焰')).toBe(toPinyinKey('林燕'));
    expect(toPinyinKey('林焰')).toBe('linyan');
    expect(toPinyinKey('林焰')).not.toBe(toPinyinKey('李焰'));
  });

  it.each([
    ['蕭峰', '萧峰'],
    ['黃蓉與郭靖', '黄蓉与郭靖'],
    ['臺灣', '台湾'],
    ['张小凡', '张小凡'],
  ])('toSimplifiedChinese(%j) is %j', (text, expected) => {
    expect(toSimplifiedChinese(text)).toBe(expected);
  });
});
