import { describe, expect, it } from 'vitest';
import {
  CHAPTER_OUTLINE_REQUIRED_SECTIONS,
  extractOutlineSection,
  isChapterOutlineText,
  parseChapterPositionTable,
  readOutlineStatus,
  validateChapterOutline,
  validateVolumeOutline,
} from './outline-checks';

const table = (rows: Array<[number, string, number, number]>) =>
  ['| 章 | 定位 | 压力级 | 情绪强度 | 备注 |', '|---|---|---|---|---|', ...rows.map(([c, t, p, e]) => `| ${c} | ${t} | ${p} | ${e} | 注 |`)].join('\n');

const item = (items: ReturnType<typeof validateVolumeOutline>, category: string) => items.find((i) => i.category === category)!;

describe('chapter outlines', () => {
  it('an empty outline fails every check but 人物状态, which warns; the missing sections lead the errors', () => {
    const result = validateChapterOutline('');
    expect(result.items.map((i) => [i.category, i.status])).toEqual([
      ['章纲必填章节', 'error'], ['时间承接', 'error'], ['核心事件', 'error'], ['场景顺序', 'error'], ['结构节点', 'error'],
      ['钩子与爽点', 'error'], ['执行约束', 'error'], ['人物状态', 'warn'], ['伏笔与追踪', 'error'], ['写作约束', 'error'],
    ]);
    expect(result.valid).toBe(false);
    expect(result.items[0].message).toBe('缺少 15 个章纲必填章节');
    expect(result.errors.slice(0, 15)).toEqual(CHAPTER_OUTLINE_REQUIRED_SECTIONS.map((n) => `缺少「${n}」章节`));
    expect(result.errors).toContain('缺少伏笔与追踪内容');
    expect(result.errors).toContain('核心事件至少需要 6 条，当前检测到 0 条');
    expect(result.warnings[0]).toBe('人物状态缺少「主角状态」字段');
  });

  it('a heading with a remark after the name is neither the section nor its body', () => {
    const text = '## 核心事件（备注）\n事件1：甲\n';
    expect(validateChapterOutline(text).errors).toContain('缺少「核心事件」章节');
    expect(extractOutlineSection(text, '核心事件')).toBe('');
  });

  it('a full outline passes, counting events and scenes as the template writes them', () => {
    const sections: Record<string, string> = {
      基础信息: '时间锚点 章内时间跨度 与上章时间差',
      上层依据: '卷纲',
      本章目标: '目标',
      核心事件: ['- 事件1：事件内容 事件作用', '事件 2: 涉及人物', '* 事件3：因果关系', '事件4：必须写出的细节', '事件5：x', '事件6：y'].join('\n'),
      场景顺序: ['### 场景1', '场景地点 出场人物 场景目标 冲突点', '### 场景 2', '关键动作 关键对白 情绪变化 必须出现的信息 禁止偏离'].join('\n'),
      结构节点: 'CBN CPNs CEN',
      章首钩子: '钩',
      爽点设计: '爽',
      章尾钩子: '钩',
      执行约束: '必须覆盖节点 本章禁区',
      人物状态: '主角状态 关键配角状态 反派/阻力方状态 人物关系变化 本章后人物认知变化',
      伏笔与追踪: '本章无新增伏笔',
      待写回设定: '无',
      写作约束: '必须遵守 不允许改变 不允许出现',
      AI写作提示: '严格遵循章纲',
    };
    const text = Object.entries(sections).map(([h, b]) => `## ${h}\n${b}`).join('\n\n');
    const result = validateChapterOutline(text);
    expect(result.items.filter((i) => i.status !== 'pass')).toEqual([]);
    expect(result.valid).toBe(true);
    const fewer = validateChapterOutline(text.replace('### 场景 2', '场景 2 说明'));
    expect(fewer.errors).toContain('场景顺序需要 2-4 个场景，当前检测到 1 个');
    const unclear = validateChapterOutline(text.replace('本章无新增伏笔', '有一些'));
    expect(unclear.warnings).toEqual(['需要写明本章投放/回收/延后的伏笔，或明确“本章无新增伏笔”']);
  });

  it.each([
    ['当前状态： 草稿', '草稿'],
    ['当前状态:已确认', '已确认'],
    ['当前状态：\t需修改', '需修改'],
    ['状态：草稿', '未知'],
    ['当前状态 草稿', '未知'],
  ])('status of %s is %s', (text, status) => {
    expect(readOutlineStatus(text)).toBe(status);
  });

  it('recognises a chapter outline by its name alone', () => {
    expect(isChapterOutlineText('随便写写', '第3章章纲.md')).toBe(true);
    expect(isChapterOutlineText('随便写写', '卷纲.md')).toBe(false);
  });
});

describe('volume outlines', () => {
  it('skips a 高潮章 row and clamps pressure and intensity out of range to 1', () => {
    const rows = parseChapterPositionTable(table([[1, '高潮章', 3, 5], [3, '转折', 7, 12], [4, '高潮', 2, 9]]));
    expect(rows).toEqual([
      { chapterNumber: 3, type: 'turn', pressureLevel: 1, emotionIntensity: 1, note: '注' },
      { chapterNumber: 4, type: 'climax', pressureLevel: 2, emotionIntensity: 9, note: '注' },
    ]);
  });

  it('four climax rows 8, 9, 9, 8 give two cluster findings in both the distribution and the neighbour items', () => {
    const items = validateVolumeOutline(table([[1, '高潮', 3, 8], [2, '高潮', 3, 9], [3, '高潮', 3, 9], [4, '高潮', 3, 8]]));
    const clusters = ['第1、2、3章连续3章类型相同（climax）且情绪强度均>7，建议调整其中至少一章的类型或情绪强度', '第2、3、4章连续3章类型相同（climax）且情绪强度均>7，建议调整其中至少一章的类型或情绪强度'];
    expect(item(items, '相邻章情绪')).toEqual({ category: '相邻章情绪', status: 'warn', message: '发现 2 处扎堆', details: clusters });
    expect(item(items, '章节定位分布').details!.slice(-2)).toEqual(clusters);
    expect(item(items, '章节定位分布').details![0]).toBe('高压章（高潮+转折）占比 100.0%，超过30%上限');
  });

  it.each([
    ['a table from chapter 1', 1],
    ['a table from chapter 31', 31],
  ])('%s gets the same rhythm windows over its own chapters', (_name, from) => {
    const types = ['开场', '发展', '铺垫', '发展', '铺垫', '转折', '发展', '铺垫'];
    const rows = types.map((t, i) => [from + i, t, 2, 5] as [number, string, number, number]);
    const details = item(validateVolumeOutline(table(rows)), '爽点节律').details;
    expect(details).toEqual([`第${from}-${from + 2}章区间内无高潮或转折章，建议每3章至少解决1个冲突`, `第${from + 6}-${from + 7}章区间内无高潮或转折章，建议每3章至少解决1个冲突`, `第${from}-${from + 6}章区间内无高潮章，建议每7章至少安排1个大爽点`, `第${from + 7}-${from + 7}章区间内无高潮章，建议每7章至少安排1个大爽点`]);
  });

  it('without a position table, one warning stands in for the three table checks', () => {
    const items = validateVolumeOutline('## 本卷目标\n无');
    expect(items.map((i) => i.category)).toEqual(['卷纲必填项', '八节点结构', '情绪弧线', '章节定位分布', '伏笔回收']);
    expect(item(items, '章节定位分布').message).toBe('未解析到章节定位分布表，跳过章节级检查');
    expect(item(items, '情绪弧线')).toMatchObject({ status: 'warn', details: ['缺少情绪弧线描述，无法检查情绪起伏'] });
    expect(item(items, '卷纲必填项').message).toBe('缺少以下必填字段：爽点节奏、情绪弧线、人物弧线、伏笔布局、关键反转');
  });

  it('reports a foreshadowing row whose recovery cell is a placeholder in brackets', () => {
    const text = ['## 伏笔布局', '| ID | 伏笔 | 投放 | 回收 |', '|---|---|---|---|', '| 玉佩 | 来历 | 第3章 | [待定] |', '| 血书 | 内容 | 第5章 | 第20章 |', '## 关键反转', '| 不算 | a | b | [x] |'].join('\n');
    expect(item(validateVolumeOutline(text), '伏笔回收')).toEqual({ category: '伏笔回收', status: 'warn', message: '1 条伏笔缺少回收计划', details: ['伏笔「玉佩」缺少预计回收时机'] });
  });
});
