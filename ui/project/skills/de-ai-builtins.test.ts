import { describe, expect, it } from 'vitest';
import { BUILT_IN_DE_AI_DOCUMENTS, BUILT_IN_DE_AI_SKILLS, DEFAULT_DE_AI_SKILL_ID } from './de-ai-builtins';

/** Level-two sections of a document: heading → body lines (blank lines dropped). */
function sections(doc: string): Array<[string, string[]]> {
  const out: Array<[string, string[]]> = [];
  for (const line of doc.split('\n')) {
    if (line.startsWith('## ')) out.push([line.slice(3), []]);
    else if (out.length > 0 && line.trim() !== '') out[out.length - 1][1].push(line);
  }
  return out;
}

const bullets = (lines: string[]) => lines.filter((l) => l.startsWith('- '));
const numbered = (lines: string[]) => lines.filter((l) => /^\d+\. /.test(l));

type Counts = [scenes: number, diagnosis: number, process: number, bounds: number | null, forbidden: number, details: number | null, antiPolish: number];

const FRAMED: Array<{ id: 'comprehensive' | 'reduce-explanation' | 'dialogue-natural' | 'break-regularity' | 'literary-retain'; heading: string; role: string; traits: string[]; counts: Counts; contract: string; rules: string[] }> = [
  {
    id: 'comprehensive', heading: '综合去AI味规则', role: '综合去AI味',
    traits: ['讲义式', '总结式', '模板式', '工整式', '旁白式', '协作式', '同义反复', '无效热闹', '空修饰堆叠', '单手法循环'],
    counts: [3, 4, 5, 3, 5, null, 5],
    contract: '默认只输出改写后的正文。除非用户明确要求解释，不输出修改说明、自检清单、标题包装或代码块。',
    rules: ['先删重复层，再压空修饰，再打散单一手法。', '这句有没有新信息？关系变了没？矛盾更尖了还是被挪走了？', '让读者对角色产生情感偏向、让人设更立体、让后文反转更站得住', '首先、其次、总之、这说明、这意味着', '观点句 + 解释 + 总结', '不是 A 而是 B'],
  },
  {
    id: 'reduce-explanation', heading: '减少解释腔规则', role: '解释腔去AI味',
    traits: ['解释触发词', '动机剖析', '情绪翻译', '主题拔高', '因果复述', '段尾讲解', '情绪标签', '同义反复'],
    counts: [3, 5, 5, 3, 4, 4, 5],
    contract: '默认只输出处理后的正文。不要列出删了哪些解释。',
    rules: ['这说明、这意味着、由此可见、本质上、归根结底、换句话说、显然、事实上、从某种意义上', '让读者对角色产生情感偏向、让人设更立体、让后文反转更站得住', '世界规则、推理链条、任务规则和关键伏笔'],
  },
  {
    id: 'dialogue-natural', heading: '对话口语化规则', role: '对白去AI味',
    traits: ['旁白替身', '心理剖白', '设定朗读', '礼貌客服', '同声同气', '书面连接', '对线循环'],
    counts: [5, 4, 6, 3, 5, 3, 5],
    contract: '默认只输出处理后的正文。不要解释每句对白为什么修改。',
    rules: ['嗯、啊、吧、嘛', '身份、关系、情绪和目的'],
  },
  {
    id: 'break-regularity', heading: '打破工整句式规则', role: '结构节奏去AI味',
    traits: ['等长段落', '同构句式', '排比堆叠', '固定收束', '路标词', '提纲扩写', '单手法循环'],
    counts: [5, 4, 6, 3, 4, 4, 4],
    contract: '默认只输出处理后的正文。不要输出结构分析。',
    rules: ['连续三段形状相同时，至少改变其中一段的开头、长度或收尾。', '列表、步骤和规则说明保留整齐的形式'],
  },
  {
    id: 'literary-retain', heading: '保留文艺感规则', role: '文艺文本去AI味',
    traits: ['空泛抒情', '意义升华', '形容词堆叠', '赏析旁白', '对仗排比', '情绪宣布', '空修饰堆叠', '同一喻体反复'],
    counts: [5, 4, 5, null, 6, 6, 5],
    contract: '默认只输出处理后的正文。不要输出赏析或修改说明。',
    rules: ['仿佛、某种、难以言说、命运般、灵魂深处', '看见、听见、闻到、触到', '禁止按比喻的数量硬砍'],
  },
];

const FRAME = ['去AI味核心目标', '适用场景', 'AI味识别清单', '诊断步骤', '信息密度减法', '去AI味处理流程', '改写优先级', '保留边界', '禁止改法', '操作细节', '反润色约束', '去AI味输出契约'];

describe('framed de-AI documents', () => {
  it.each(FRAMED)('$id', ({ id, heading, role, traits, counts, contract, rules }) => {
    const doc = BUILT_IN_DE_AI_DOCUMENTS[id];
    expect(doc.includes('\r')).toBe(false);
    expect(doc.startsWith(`# de-AI-writing\n\n## ${heading}\n\n你是“${role}”专家系统。你的唯一任务是`)).toBe(true);
    const secs = sections(doc);
    const [scenes, diagnosis, process, bounds, forbidden, details, anti] = counts;
    const expected = FRAME.filter(
      (h) => !(h === '信息密度减法' && id !== 'comprehensive') && !(h === '保留边界' && bounds === null) && !(h === '操作细节' && details === null),
    );
    expect(secs.map(([h]) => h)).toEqual([heading, ...expected]);
    const body = new Map(secs);
    expect(bullets(body.get('适用场景')!)).toHaveLength(scenes);
    const checklist = bullets(body.get('AI味识别清单')!);
    expect(checklist.map((b) => b.slice(2, b.indexOf('AI味：')))).toEqual(traits);
    expect(numbered(body.get('诊断步骤')!)).toHaveLength(diagnosis);
    expect(numbered(body.get('去AI味处理流程')!)).toHaveLength(process);
    if (bounds !== null) expect(bullets(body.get('保留边界')!)).toHaveLength(bounds);
    expect(bullets(body.get('禁止改法')!)).toHaveLength(forbidden);
    if (details !== null) expect(bullets(body.get('操作细节')!)).toHaveLength(details);
    expect(bullets(body.get('反润色约束')!)).toHaveLength(anti);
    const order = ['第一', '第二', '第三', '第四', '第五'];
    expect(bullets(body.get('改写优先级')!).map((b) => b.slice(2, 8))).toEqual(order.map((o) => `${o}优先级：`));
    expect(doc.match(/优先级：/g)).toHaveLength(5);
    expect(body.get('去AI味输出契约')).toEqual([contract]);
    expect(doc.trimEnd().endsWith(contract)).toBe(true);
    for (const rule of rules) expect(doc).toContain(rule);
  });
});

describe('corpus-stat document', () => {
  const doc = BUILT_IN_DE_AI_DOCUMENTS['corpus-stat'];
  const secs = sections(doc);
  const body = new Map(secs);

  it('opens with an empty line and the title, sections in order', () => {
    expect(doc.startsWith('\n# 去AI味\n')).toBe(true);
    expect(doc.includes('\r')).toBe(false);
    expect(secs.map(([h]) => h)).toEqual(['有风格参考时先读它', '硬性边界（最高优先级）', '用法', '不改的情况', '不作为改写理由', '改写规则（按优先级排序）', '最终验收']);
  });

  it.each([
    '风格文档与本规则冲突时，以风格文档为准。',
    '本 skill 采用白名单式改写。只能处理“改写规则”中明确列出的规范，不能凭一般写作经验修改其他内容。没有命中任何规则的句子必须逐字保留。',
    '### 信息守恒：不许新增，不许删减',
    '判断办法：改写后的每个实词，都要能在原文里指出出处。指不出来就是新增，必须撤销。',
    '不用“说白了”“说穿了”“先说结论”。删掉后直接给判断。',
    '同一句命中多条时，先按出现顺序靠前的条目改，改完不再叠加处理。',
    'RESEARCH.md',
    '输出改写后的完整全文',
  ])('holds %s', (text) => expect(doc).toContain(text));

  it('names the seven cases it leaves alone and the ten traits that are no ground', () => {
    const cases = bullets(body.get('不改的情况')!).map((b) => /^- \*\*(.+?)\*\*/.exec(b)?.[1]);
    expect(cases).toEqual(['文章框架', '对话体、口语体', '问句', '文学性表达', '体裁要求', '代码块、外语段落', '引用他人原文']);
    const rows = body.get('不作为改写理由')!.filter((l) => l.startsWith('|')).map((l) => l.split('|')[1].trim());
    expect(rows).toEqual(['特征', '---', '句长、段落长度不够参差', '单字虚词偏少（就/很/了）', '反复写全称、少用代词', '被动句', '名词化、长句本身', '正文里的“首先……其次”', '句内同构排比', '问句、设问、问句小标题', '比喻本身、比喻独立成段', '抽象名词配具体动词']);
    expect(body.get('不作为改写理由')![1]).toBe('| 特征 | 为什么不改 |');
  });

  it('gives eleven rules with trigger, fix and one to four example pairs', () => {
    const rules = doc.split('\n### ').slice(1).filter((r) => /^\d+\. /.test(r));
    const headings = ['1. 翻案腔', '2. 顿号罗列过密', '3. 相邻句结构同款', '4. 破折号滥用', '5. 冒号滥用', '6. 序数词当小标题', '7. 拟人化喻体', '8. 把已有的具体数据写回概括表述', '9. 禁用起手式', '10. 翻译腔（只保留五种）', '11. 段首零主语评论'];
    expect(rules.map((r) => r.split('\n')[0])).toEqual(headings);
    for (const rule of rules) {
      expect(rule).toContain('触发标记');
      expect(rule).toContain('改法');
      const wrong = rule.match(/^> ❌ /gm) ?? [];
      const right = rule.match(/^> ✅ /gm) ?? [];
      expect(wrong.length).toBeGreaterThanOrEqual(1);
      expect(wrong.length).toBeLessThanOrEqual(4);
      expect(right.length).toBe(wrong.length);
    }
  });

  it.each([
    ['2.', ['3.21', '1.78']],
    ['3.', ['9.41', '0.84', '4.81', '0.41']],
    ['4.', ['0.80', '2.38', '5.16', '0.11']],
    ['5.', ['0.29', '0.08', '0.03', '3.00', '1.80']],
    ['7.', ['0.018', '0.002']],
    ['8.', ['6.34', '17.92', '0.69', '1.78']],
    ['10.', ['300', '1,179,000', '5 个模型', '0.42（300 篇中有 179 篇', '0.26（136', '0.22（137', '0.18（102 篇；人类 0.03', '0.15（122']],
    ['11.', ['0.61 %', '0.14 %']],
  ])('rule %s carries its measured figures', (no, figures) => {
    const rule = doc.split('\n### ').find((r) => r.startsWith(`${no} `))!;
    for (const f of figures) expect(rule).toContain(f);
  });

  it('ends on the 23-item final check', () => {
    const last = body.get('最终验收')!;
    expect(last[0]).toBe('输出前逐项复查。');
    expect(numbered(last)).toHaveLength(23);
  });
});

describe('built-in de-AI skills', () => {
  it('lists the six in order, trimmed, with the default first', () => {
    expect(BUILT_IN_DE_AI_SKILLS.map((s) => [s.id, s.name, s.templateId])).toEqual([
      ['built-in:comprehensive', '综合去AI味', 'comprehensive'],
      ['built-in:reduce-explanation', '减少解释腔', 'reduce-explanation'],
      ['built-in:dialogue-natural', '对话口语化', 'dialogue-natural'],
      ['built-in:break-regularity', '打破工整句式', 'break-regularity'],
      ['built-in:literary-retain', '保留文艺感', 'literary-retain'],
      ['built-in:corpus-stat', '语料统计去 AI 味', 'corpus-stat'],
    ]);
    expect(DEFAULT_DE_AI_SKILL_ID).toBe(BUILT_IN_DE_AI_SKILLS[0].id);
    for (const s of BUILT_IN_DE_AI_SKILLS) {
      expect(s.source).toBe('built-in');
      expect(s.description).not.toContain('\n');
      expect(s.content).toBe(BUILT_IN_DE_AI_DOCUMENTS[s.templateId as keyof typeof BUILT_IN_DE_AI_DOCUMENTS].trim());
    }
    expect(BUILT_IN_DE_AI_SKILLS[5].content.startsWith('# 去AI味')).toBe(true);
  });
});
