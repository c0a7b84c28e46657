import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { BUILT_IN_WRITING_SKILLS, ROVIZUZE_DOCUMENTS, ROVIZUZE_SKILLS, builtInWritingSkillIds } from './catalogue';
import { inferSkillCategory } from './categories';
import { INLINE_WRITING_SKILLS } from './inline-skills';
import { parseSkillFrontMatter } from './skill-document';
import { SKILL_TASK_ROUTES, findUnknownRouteSkillNames, routeSkillNames } from './task-routes';

const ROOT = join(process.cwd(), 'skills/RovizUze');

/** Every skill document on disk: family, folder and raw text, read without the build's help. */
const ON_DISK = readdirSync(ROOT, { withFileTypes: true })
  .filter((d) => d.isDirectory())
  .flatMap((family) =>
    readdirSync(join(ROOT, family.name), { withFileTypes: true })
      .filter((d) => d.isDirectory())
      .map((skill) => ({ family: family.name, name: skill.name, text: readFileSync(join(ROOT, family.name, skill.name, 'SKILL.md'), 'utf8') })),
  );
const doc = (name: string) => ON_DISK.find((d) => d.name === name)!.text.replace(/\r\n/g, '\n');

const TITLES: Record<string, Record<string, string>> = {
  DagangSkill: {
    juangangzhedieshu: '卷纲折叠树（1 卷 = 10 故事 = 1 大高潮）',
    'outline-final-assembler': 'Webnovel Outline Assembler',
    'outline-master-builder': 'Novel Outline Builder',
    'outline-supporting-cast': 'Webnovel Supporting Cast',
    'protagonist-plot-fit': 'Webnovel Character Fit',
    'story-goal-ladder': 'Webnovel Goal Ladder',
    'story-plot-seed': 'Webnovel Plot Seed',
    'story-selling-point': 'Webnovel Selling Point',
    'worldbuilding-outline-last': 'Webnovel Worldbuilding Last',
  },
  ZhanggangSkill: {
    'chapter-attribute-positioning': '章节定位',
    'chapter-emotion-curve': '情绪曲线',
    'chapter-foreshadow-hook': '伏笔和钩子',
    'chapter-four-beat-flow': '四段式章纲',
    'chapter-keyword-conditions': '浓缩剧情和关键词条件',
    'chapter-outline-assembler': '章纲汇总',
    'chapter-outline-builder': '章纲总控',
    'chapter-visual-detail': '画面细节',
    zhanggangjiegouhua: '章纲结构化（17 节标准 + 卷纲骨架对齐）',
  },
  QualitySkill: { 'outline-quality-check': '大纲质量检查' },
  SheDingSkill: {
    'faction-system': '势力系统',
    'foreshadowing-suspense': '伏笔与悬念',
    'idea-market-positioning': '灵感与市场定位',
    'map-progression': '地图推进',
    'power-system': '力量体系与金手指',
    'world-rules': '世界规则',
  },
  JueseSkill: { 'character-design': '角色设计', 'relationship-emotion': '关系与情绪线', 'supporting-cast': '配角配置' },
  ZhengwenSkill: {
    'anti-ai-polish': '去 AI 味精修',
    'combat-action': '战斗与动作',
    'dialogue-emotion': '对话与情绪',
    'long-form-drafting': '长篇正文写作',
    'short-form-drafting': '短篇正文写作',
  },
  TicaiSkill: {
    'entertainment-livestream-esports': '文娱直播电竞', 'family-drama-short': '世情短篇', 'farming-business-adventure': '种田经营冒险',
    'female-book-transmigration': '女频穿书', 'female-chasing-wife': '女频追妻火葬场', 'female-family-pampering-child': '女频团宠萌宝',
    'female-farming-business': '女频种田经商', 'female-house-palace': '女频宅斗宫斗古言', 'female-modern-romance': '女频现言',
    'female-mystery-republic': '女频悬疑民国', 'female-period-rebirth': '女频年代重生', 'female-possessive-romance': '女频强取豪夺',
    'female-rebirth-revenge': '女频重生复仇', 'female-rich-family-ceo': '女频豪门总裁', 'female-secret-love-reunion': '女频暗恋破镜重圆',
    'female-substitute-romance': '女频替身文', 'female-workplace-youth-sweet': '女频职场青春甜宠', 'female-xuanhuan-fantasy': '女频玄幻幻想言情',
    'male-beast-taming': '男频御兽', 'male-behind-the-scenes': '男频幕后流', 'male-history-alt-history': '历史架空年代',
    'male-infinite-sci-fi-apocalypse': '无限科幻末世', 'male-longevity-flow': '男频长生流', 'male-lord-building': '男频领主基建',
    'male-mortal-cultivation': '男频凡人流', 'male-simulator-loop': '男频模拟器', 'male-son-in-law-counterattack': '男频赘婿反击',
    'male-urban-highmartial': '男频都市高武', 'male-urban-system': '男频都市脑洞系统流', 'male-villain-protagonist': '男频反派流',
    'male-xuanhuan-xianxia': '男频玄幻仙侠', 'rule-mystery-suspense': '规则怪谈悬疑', 'short-death-regret': '短篇死人文学',
    'short-marriage-betrayal': '短篇婚恋背叛', 'short-public-trial-face-slap': '短篇公开审判式打脸', 'short-rebirth-revenge': '短篇重生复仇',
    'short-soul-perspective': '短篇灵魂视角', 'western-fantasy-cosmic-dark': '西幻克苏鲁黑暗题材', 'zhihu-short': '知乎短篇',
  },
};
const FAMILY_COUNTS: Record<string, number> = { DagangSkill: 9, ZhanggangSkill: 9, QualitySkill: 1, TicaiSkill: 39, SheDingSkill: 6, JueseSkill: 3, ZhengwenSkill: 5 };

describe('skill documents on disk', () => {
  it('hold 72 documents in the seven families with the expected counts', () => {
    expect(ON_DISK).toHaveLength(72);
    const counts: Record<string, number> = {};
    for (const d of ON_DISK) counts[d.family] = (counts[d.family] ?? 0) + 1;
    expect(counts).toEqual(FAMILY_COUNTS);
  });

  it.each(ON_DISK.map((d) => [`${d.family}/${d.name}`, d] as const))('%s: front matter, title, line ends', (_p, d) => {
    expect(TITLES[d.family]?.[d.name], 'a document no list names').toBeDefined();
    const front = parseSkillFrontMatter(d.text);
    expect(front?.name).toBe(d.name);
    expect(front?.description.length).toBeGreaterThan(0);
    const body = d.text.replace(/^\uFEFF/, '');
    expect(body.split('\r\n')[2]).toMatch(/^description: \S/);
    expect(body.split('\r\n')[3]).toBe('---');
    expect(d.text.replace(/\r\n/g, '')).not.toContain('\n');
    expect(body.split('\r\n').find((l) => l.startsWith('# '))).toBe(`# ${TITLES[d.family][d.name]}`);
  });

  it('name every document the lists name', () => {
    const listed = Object.entries(TITLES).flatMap(([f, names]) => Object.keys(names).map((n) => `${f}/${n}`));
    expect(ON_DISK.map((d) => `${d.family}/${d.name}`).sort()).toEqual(listed.sort());
  });

  it('mention only documents that exist', () => {
    const known = new Set(ON_DISK.map((d) => `${d.family}/${d.name}`));
    const mentions = ON_DISK.flatMap((d) => [...d.text.matchAll(/\b(?:Dagang|Zhanggang|Quality|Ticai|SheDing|Juese|Zhengwen)Skill\/[a-z0-9-]+/g)].map((m) => [d.name, m[0]]));
    expect(mentions.length).toBeGreaterThan(0);
    expect(mentions.filter(([, m]) => !known.has(m))).toEqual([]);
  });
});

describe('the built catalogue', () => {
  it('compiles in every document and drops none', () => {
    expect(Object.keys(ROVIZUZE_DOCUMENTS)).toHaveLength(72);
    expect(ROVIZUZE_SKILLS).toHaveLength(72);
    expect(ROVIZUZE_SKILLS.map((s) => s.id)).toEqual(ON_DISK.map((d) => `rovizuze:${d.name}`).sort());
  });

  it('lists 96 skills: the 24 inline ones in table order, then the documents by id', () => {
    expect(BUILT_IN_WRITING_SKILLS).toHaveLength(96);
    expect(BUILT_IN_WRITING_SKILLS.slice(0, 24)).toEqual(INLINE_WRITING_SKILLS);
    expect(INLINE_WRITING_SKILLS.map((s) => s.id)).toEqual(INLINE.map(([slug]) => `builtin:${slug}`));
    const rest = BUILT_IN_WRITING_SKILLS.slice(24).map((s) => s.id);
    expect(rest).toEqual([...rest].sort());
    expect(builtInWritingSkillIds().size).toBe(96);
    for (const s of BUILT_IN_WRITING_SKILLS) {
      expect(s.source).toBe('built-in');
      expect(s.content.length).toBeGreaterThan(0);
      expect(s).not.toHaveProperty('createdAt');
    }
  });

  it('holds every skill the task routes name', () => {
    const routed = new Set(SKILL_TASK_ROUTES.flatMap(routeSkillNames));
    expect(routed.size).toBe(28);
    expect(findUnknownRouteSkillNames(ROVIZUZE_SKILLS.map((s) => s.name))).toEqual([]);
    expect(findUnknownRouteSkillNames(['zhanggangjiegouhua'])).toContain('chapter-outline-builder');
  });

  it('keeps the document text as content, front matter included', () => {
    const s = ROVIZUZE_SKILLS.find((x) => x.name === 'world-rules')!;
    expect(s.content.startsWith('---\r\nname: world-rules\r\n')).toBe(true);
    expect(s.tags).toEqual(['SheDingSkill', 'world-rules']);
  });
});

const SECTIONS = (text: string) => text.split('\n').filter((l) => l.startsWith('## ')).map((l) => l.slice(3));

describe('genre cards', () => {
  const cards = ON_DISK.filter((d) => d.family === 'TicaiSkill');
  it.each(cards.map((c) => [c.name] as const))('%s', (name) => {
    const text = doc(name);
    const order = ['适用范围', 'AI 大纲路由约束', '核心读者期待', '大纲生成规则', '章纲生成重点', 'AI 大纲联动'];
    expect(SECTIONS(text)).toEqual(order);
    const routing = text.split('## AI 大纲路由约束\n')[1].split('\n## ')[0].split('\n').filter((l) => l.trim());
    expect(routing).toHaveLength(3);
    expect(routing[0]).toContain('GENRE_ROUTE_STANDARD.md');
    expect(routing[1]).toBe('- 必须先输出题材卡，再进入总纲、章纲、人物或设定生成。');
    expect(routing[2]).toBe('- 本 Skill 只服务 AI 大纲体系，不处理正文协作区的正文生成。');
    const last = text.split('## AI 大纲联动\n')[1];
    expect(last).toMatch(/(Dagang|Zhanggang|Quality|SheDing|Juese)Skill/);
  });
});

describe('outline, quality, setting, character and prose documents', () => {
  it('the assembler template has its eleven sections in order', () => {
    const template = doc('outline-final-assembler').split('# 小说大纲\n')[1].split('```')[0];
    expect(SECTIONS(template)).toEqual(['作品暂名', '类型和读者预期', '一句话钩子', '剧情骨架', '核心卖点', '阶段目标', '主角人设', '关键配角', '世界观设定', '黄金三章设计', '待确认问题']);
  });

  it.each([
    ['outline-master-builder', ['story-plot-seed', 'story-selling-point', 'story-goal-ladder', 'protagonist-plot-fit', 'outline-supporting-cast', 'worldbuilding-outline-last', 'outline-final-assembler']],
    ['chapter-outline-builder', ['chapter-attribute-positioning', 'chapter-keyword-conditions', 'chapter-four-beat-flow', 'chapter-emotion-curve', 'chapter-visual-detail', 'chapter-foreshadow-hook', 'chapter-outline-assembler']],
  ])('%s runs its seven skills in order', (name, order) => {
    const steps = doc(name).split('\n').filter((l) => /^\d+\. `/.test(l)).map((l) => /`([^`]+)`/.exec(l)![1]);
    expect(steps).toEqual(order);
  });

  it('the chapter builder asks at most three short questions', () => {
    expect(doc('chapter-outline-builder')).toContain('最多问 3 个简短问题');
  });

  it('the chapter assembler has 17 sections, a 10-item checklist and the file name form', () => {
    const text = doc('chapter-outline-assembler');
    const numbered = text.split('\n').filter((l) => /^## \d+\. /.test(l));
    expect(numbered.map((l) => Number(/\d+/.exec(l)![0]))).toEqual(Array.from({ length: 17 }, (_, i) => i + 1));
    expect(text.split('\n').filter((l) => l.startsWith('- [ ] '))).toHaveLength(10);
    expect(text).toContain('章纲-第001章.md');
  });

  it('the quality report has its fixed parts', () => {
    const text = doc('outline-quality-check');
    const report = text.split('# 质量检查报告\n')[1].split('```')[0];
    expect(SECTIONS(report)).toEqual(['检查对象', '结论', '问题清单', '必改项', '可选优化', '保存建议']);
    expect(report).toContain('通过 / 需修改 / 不通过');
    expect(report).toMatch(/\n\| 序号 \|/);
    for (const key of ['targetFolder', 'fileName', 'writeMode']) expect(report.split('## 保存建议')[1]).toContain(key);
    expect(text).toContain('1–3 个必改项');
  });

  it.each([
    ['faction-system', ['设定/势力/{势力名}.md', '设定/组织/{组织名}.md']],
    ['foreshadowing-suspense', ['追踪/伏笔.md']],
    ['idea-market-positioning', ['设定/题材定位.md']],
    ['map-progression', ['设定/地图/{地图名}.md']],
    ['power-system', ['设定/世界观/力量体系.md', '设定/世界观/金手指.md']],
    ['world-rules', ['设定/世界观/背景设定.md', '设定/世界观/规则体系.md']],
  ])('setting document %s names its default files', (name, files) => {
    const text = doc(name);
    expect(SECTIONS(text)[0]).toBe('适用范围');
    const fileSection = text.split('## 文件要求\n')[1];
    for (const f of files) expect(fileSection).toContain(`“${f}”`);
  });

  it('the foreshadowing states and the five-chapter map rule are stated', () => {
    expect(doc('foreshadowing-suspense')).toMatch(/未埋[\s\S]*已埋[\s\S]*推进中[\s\S]*已回收[\s\S]*已过期/);
    expect(doc('map-progression')).toContain('5 章内必须确立新的目标、新的压力和新的规则');
  });

  it('the character file lists its ten sections in order', () => {
    const lines = doc('character-design').split('## 人物文件格式\n')[1].split('\n## ')[0].split('\n').filter((l) => /^\d+\. /.test(l));
    expect(lines.map((l) => l.replace(/^\d+\. /, ''))).toEqual(['基本信息', '角色定位', '外在表现', '内在分析', '语言风格', '关系网络', '出场记录', '状态追踪', '写作使用规则', '别名']);
  });

  it.each(ON_DISK.filter((d) => d.family === 'ZhengwenSkill').map((d) => [d.name] as const))('prose document %s states its scope first', (name) => {
    expect(SECTIONS(doc(name))[0]).toBe('适用范围');
  });

  it('the English outline documents end with their method trace', () => {
    for (const d of ON_DISK.filter((x) => x.family === 'DagangSkill' && x.name !== 'juangangzhedieshu')) {
      expect(SECTIONS(doc(d.name)).at(-1)).toBe('Source Trace');
    }
  });
});

type InlineRow = [slug: string, terms: string[], scope: '适用场景' | '适用范围' | null, category: string | null];
const INLINE: InlineRow[] = [
  ['chapter-connection', ['人物位置', '未解决事件', '时间线', '伏笔状态', '章末钩子', '强：', '中：', '弱：', '禁止做法'], '适用场景', 'outline'],
  ['next-chapter-plan', ['soul.md', '核心冲突', '情绪曲线', '结尾钩子', '1–2 个核心事件', '质量标准'], '适用场景', 'outline'],
  ['mainline-check', ['主角目标', '主要冲突', '反派或压力源', '转折点', '高：', '中：', '低：', '无：', '主线服务度：高/中'], '适用场景', 'outline'],
  ['character-motivation', ['想要', '害怕', '信念', '行为四问', '动机冲突的四种类型'], '适用场景', 'character'],
  ['conflict-escalation', ['内心冲突', '人际冲突', '群体冲突', '规则冲突', '生存冲突', '升级路径'], '适用场景', 'outline'],
  ['foreshadowing-management', ['埋设', '推进', '提示', '回收', '密度控制'], '适用场景', 'foreshadowing'],
  ['rhythm-check', ['开篇拖沓', '中段塌陷', '场景堆积', '高潮乏力', '结尾仓促'], '适用场景', 'outline'],
  ['ending-hook', ['悬念', '反转', '危机', '决定', '情绪', '关系', '预告', '钩子强度'], '适用场景', 'outline'],
  ['plot-self-check', ['承接', '主线', '动机', '冲突', '伏笔', '节奏', '风格一致性', '问题优先级'], '适用场景', 'outline'],
  ['basic-de-ai', [], null, 'writing'],
  ['review-revision', [], null, null],
  ['post-revision-review', [], null, null],
  ['output-protocol', ['以下是正文：', '“---”', '排除清单', '输出前自检'], '适用范围', 'writing'],
  ['suspense-design', ['表层问题', '中层冲突', '深层秘密', '藏三露一', '红鲱鱼'], '适用场景', 'outline'],
  ['character-intro', ['第一印象三要素', '动作出场', '对话出场', '侧面描写出场', '环境烘托出场', '二次补完'], '适用场景', 'character'],
  ['worldbuilding-implant', ['服务剧情', '融入', '按需释放', '对话植入', '环境植入', '人物行为植入', '冲突触发植入', '背景故事植入', '信息倾倒'], '适用场景', 'worldbuilding'],
  ['setting-consistency', ['规则来源', '能力边界', '信息公开度', '代价与限制', '长期影响'], null, 'setting'],
  ['faction-structure', ['势力设计清单', '在章纲中使用势力'], null, 'faction'],
  ['map-progression', ['四力框架', '递进', '对照', '回环', '在章纲中使用'], null, 'map'],
  ['scene-description', ['视觉', '听觉', '嗅觉', '触觉', '味觉', '场景节奏', '视角人物'], '适用场景', 'writing'],
  ['dialogue-design', ['说出的', '没说的', '反着说的', '潜台词', '信息差'], '适用场景', 'character'],
  ['scene-transition', ['时间转场', '地点转场', '视角转场', '情绪转场', '蒙太奇转场', '相似物', '声音', '硬切'], '适用场景', 'outline'],
  ['emotion-rendering', ['动作', '环境', '对话', '内心独白', '蓄积', '爆发', '回落', '脆弱', '努力', '失去', '成长', '节制'], '适用场景', 'writing'],
  ['quotable-lines', ['哲理型', '人物型', '情节型', '主题型', '宁少勿滥', '五个出现时机'], '适用场景', 'writing'],
];

describe('inline skills', () => {
  const bySlug = new Map(INLINE_WRITING_SKILLS.map((s) => [s.id.slice('builtin:'.length), s]));

  it.each(INLINE.filter(([, terms]) => terms.length > 0))('%s follows its outline', (slug, terms, scope) => {
    const s = bySlug.get(slug)!;
    const lines = s.content.split('\n').filter((l) => l.trim());
    expect(lines[0]).toBe(`# ${s.name}`);
    expect(lines[1]).toBe('## 核心目标');
    const heads = SECTIONS(s.content);
    if (scope) expect(heads[1]).toBe(scope);
    else expect(heads).not.toContain('适用场景');
    expect(s.content.length).toBeGreaterThanOrEqual(400);
    expect(s.content.length).toBeLessThanOrEqual(2300);
    for (const t of terms) expect(s.content).toContain(t);
  });

  it.each(INLINE)('%s lands in its category', (slug, _t, _s, category) => {
    expect(inferSkillCategory(bySlug.get(slug)!)).toBe(category);
  });

  it('the three short rule lists are exactly as given', () => {
    expect(bySlug.get('basic-de-ai')!.content).toBe(
      '输出前进行基础去AI味：\n1. 删除“这说明、这意味着、由此可见”等替读者总结的句子\n2. 减少段尾升华、机械排比和模板化转折\n3. 对话不要替作者解释设定或心理\n4. 压缩同义反复和无效热闹，空修饰落到具体动作，细节过不了三问就删\n5. 保留原剧情、人设、视角和信息密度；不编新进展\n6. 最终只输出正文，不说明已去AI味',
    );
    expect(bySlug.get('review-revision')!.content.split('\n')).toEqual([
      '返修时按以下顺序处理：', '1. 先定位审稿指出的具体问题，不扩大到无关段落', '2. 优先修复承接断裂、人物动机缺口、冲突不足和节奏塌陷',
      '3. 保留已成立的剧情、设定、语气和伏笔', '4. 每处修改都要服务审稿问题，不做额外润色', '5. 返修后输出修正后的正文或修正片段',
    ]);
    expect(bySlug.get('post-revision-review')!.content.split('\n')).toEqual([
      '返修后复审检查：', '1. 审稿指出的问题是否已经修到文本里', '2. 修复是否引入新的人设、设定、时间线或伏笔冲突',
      '3. 返修段落与前后文语气是否一致', '4. 是否仍有解释腔、模板句或过程说明残留', '5. 若复审通过，最终只输出正文，不输出复审清单',
    ]);
  });

  it('carry their profiles, with defaults from the normaliser', () => {
    expect(bySlug.get('output-protocol')).toMatchObject({ priority: 10, modes: ['fast', 'standard', 'strict'], kind: ['output'], tags: ['输出', '格式'] });
    expect(bySlug.get('review-revision')).toMatchObject({ priority: 50, tags: [], categoryId: '' });
    expect(bySlug.get('scene-transition')).toMatchObject({ priority: 55, modes: ['standard'], stages: ['drafting'] });
    expect(bySlug.get('map-progression')!.categoryId).toBe('skill-category:map');
  });
});
