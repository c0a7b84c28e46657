// The chapter report (章纲卡片流): alignment, expectation, foreshadowing, scene and check panels
// beside one folding card per chapter, poured into a replaceable template; no script.
import { beatCurveSvg, empty, esc, fillTemplate, panel, table } from './outline-html';
import { BUILTIN_CHAPTER_TEMPLATE } from './outline-templates-builtin';
import { chapterWords, validateChapterOutline, type ChapterEntry, type ChapterOutlineData } from './chapter-outline';
import { STAGE_INFO } from './volume-outline';

export const CHAPTER_PLACEHOLDERS = [
  '__CHAPTER_TITLE__',
  '__CHAPTER_SUMMARY__',
  '__CHAPTER_CHIPS__',
  '__CHAPTER_NAV__',
  '__CHAPTER_ALIGN__',
  '__CHAPTER_EXPECT__',
  '__CHAPTER_FORES__',
  '__CHAPTER_SCENE__',
  '__CHAPTER_CURVE__',
  '__CHAPTER_CHECK__',
  '__CHAPTER_CARDS__',
] as const;

const or = (v: string) => (v.trim() ? v : '未填');
const wan = (n: number, digits: number) => (n / 10000).toFixed(digits);
const chip = (text: string) => `<span class="chip">${esc(text)}</span>`;
const wordsOf = (c: ChapterEntry) => Number(c.info.words.replace(/\D/g, '')) || 0;

function summary(d: ChapterOutlineData): string {
  const rows: Array<[string, string]> = [
    ['所属故事', d.story.name ? `故事${d.story.index}：${d.story.name}` : `故事${d.story.index}`],
    ['章号区间', or(d.story.range)],
    ['字数目标', d.words > 0 ? `约 ${wan(d.words, 1)} 万字` : '未填'],
    ['章节数', `${d.chapters.length} 章`],
    ['骨架节拍', d.story.beats || '骨架节拍未填'],
  ];
  return rows.map(([k, v]) => `<span class="sum"><b>${esc(k)}</b> ${esc(v)}</span>`).join(' · ');
}

function chips(d: ChapterOutlineData): string {
  const seeds = d.chapters.reduce((a, c) => a + c.seedFores.length, 0);
  const pays = d.chapters.reduce((a, c) => a + c.payFores.length, 0);
  return [
    chip(`${d.chapters.length} 章`),
    chip(`约 ${wan(chapterWords(d), 1)} 万字`),
    chip(`${d.chapters.reduce((a, c) => a + c.events.length, 0)} 个事件`),
    chip(`${seeds} 埋 / ${pays} 收 伏笔`),
    chip(`${d.chapters.filter((c) => c.beat === '顶').length} 个峰值（顶）`),
  ].join('');
}

const anchor = (c: ChapterEntry) => `chapter-${c.n}`;

function nav(d: ChapterOutlineData): string {
  return `<nav class="nav"><span class="nav-title">跳到章节</span>${d.chapters.map((c) => `<a href="#${esc(anchor(c))}">${esc(`第 ${c.n} 章`)}</a>`).join('')}</nav>`;
}

function align(d: ChapterOutlineData): string {
  const skeleton = [...d.story.beats];
  const mismatch = d.chapters.some((c, i) => skeleton[i] !== undefined && skeleton[i] !== c.beat);
  const note = skeleton.length === 0 ? '骨架节拍未填' : mismatch ? '存在节拍不一致，见体检面板' : '节拍与骨架逐字对齐';
  const rows = d.chapters.map((c, i) => [`第 ${c.n} 章`, or(c.stage), or(c.beat), skeleton[i] ?? '—', or(c.expect), or(c.info.attr)]);
  let total = 0;
  const words = d.chapters.map((c) => {
    total += wordsOf(c);
    return [`第 ${c.n} 章`, `${wan(wordsOf(c), 2)} 万`, `${wan(total, 2)} 万`];
  });
  return (
    panel('章 × 环节 × 节拍 对照', note, table(['章号', '所属环节', '本章节拍', '骨架节拍', '主期待感', '章节属性'], rows)) +
    panel('字数配比', `故事目标 约 ${wan(d.words, 1)} 万字`, table(['章号', '本章', '累计'], words))
  );
}

function expectation(d: ChapterOutlineData): string {
  const chain = d.chapters.map((c) => [`第 ${c.n} 章`, or(c.carry.expect), or(c.expect), or(c.foreshadow.hookType), or(c.foreshadow.readerAsk), or(c.foreshadow.nextMust)]);
  const sells = d.chapters.map((c) => [`第 ${c.n} 章`, or(c.sell.first), or(c.sell.main), or(c.sell.react), or(c.sell.after)]);
  return (
    panel('期待与钩子链', '承接 → 本章期待 → 章尾钩子 → 交给下一章', table(['章号', '承接上章的期待', '本章主期待', '章尾钩子类型', '读者会问', '下章必须回应'], chain)) +
    panel('爽点节奏表', '', table(['章号', '章首看点', '主要爽点', '反应层对象', '爽点后新期待'], sells))
  );
}

function fores(d: ChapterOutlineData): string {
  const rows: string[][] = [];
  const seeded = new Map<string, number>();
  let unpaired = 0;
  for (const c of d.chapters) {
    for (const name of c.payFores) {
      const at = seeded.get(name);
      const inStory = at !== undefined && at < c.n;
      if (!inStory) unpaired++;
      rows.push([`第 ${c.n} 章 · 收`, name, c.foreshadow.payHow || '—', `${c.foreshadow.payLevel || '—'} · ${inStory ? '闭环保内' : '无同故事埋点'}`]);
    }
    for (const name of c.seedFores) {
      if (!seeded.has(name)) seeded.set(name, c.n);
      rows.push([`第 ${c.n} 章 · 埋`, name, c.foreshadow.seedAt || '—', c.foreshadow.seedUse || '—']);
    }
  }
  if (rows.length === 0) return panel('伏笔账本', '', empty('本次未生成伏笔埋收数据（技能要求每章填 seedFores / payFores）。'));
  const note = unpaired === 0 ? `${rows.length} 条记录 · 本故事内埋收闭环` : `${rows.length} 条记录 · ${unpaired} 条回收在本故事内找不到埋点`;
  return panel('伏笔账本', note, table(['动作', '伏笔', '说明', '程度 / 用途'], rows));
}

function scene(d: ChapterOutlineData): string {
  const cast = d.chapters.flatMap((c) => c.castChanges.map((x) => [`第 ${c.n} 章`, or(x.who), or(x.role), or(x.inState), or(x.outState), or(x.relation)]));
  const castPanel = cast.length
    ? table(['章号', '角色', '本章作用', '入场状态', '结束状态', '关系变化'], cast)
    : empty('本次未生成角色状态变化（技能要求每章填 castChanges）。');
  return (
    panel('人物出场与状态变化', `${cast.length} 条`, castPanel) +
    panel('地点与时间切换', '', table(['章号', '主要地点', '章内时间'], d.chapters.map((c) => [`第 ${c.n} 章`, or(c.place), or(c.time)])))
  );
}

function curve(d: ChapterOutlineData): string {
  const beats = d.chapters.map((c) => c.beat);
  const peaks = beats.filter((b) => b === '顶').length;
  const note = `${d.chapters.length} 章 · 峰值 ${peaks} 次`;
  if (beats.length < 2) return panel('情绪曲线', note, empty('章节不足 2 章，无法绘制曲线。'));
  const svg = beatCurveSvg(beats, [], d.chapters.map((c, i) => ({ at: i, text: String(c.n) })));
  return panel(
    '情绪曲线',
    note,
    `${svg}<p class="caption">纵轴＝本章节拍强度（平 1 → 顶 5），横轴＝章号。低谷（平/落/缓）用来交代与消化代价，峰值（顶）用来收账。</p>`,
  );
}

function check(d: ChapterOutlineData, problems: readonly string[]): string {
  const skeleton = [...d.story.beats].length;
  const extra = skeleton > 0 && skeleton !== d.chapters.length ? `<p class="warn">${esc(`骨架节拍 ${skeleton} 拍与章纲 ${d.chapters.length} 章数量不等，请确认卷纲口径。`)}</p>` : '';
  if (problems.length === 0) {
    return panel('一致性体检', '全部通过', `<p>章数、章号连续性、节拍对齐、环节顺序、伏笔闭环、日常落拍、事件链因果、必要条件、章间交接链、写作约束与字数配比均通过校验。</p>${extra}`);
  }
  const groups = new Map<string, string[]>();
  for (const p of problems) {
    const key = /^第 \d+ 章/.exec(p)?.[0] ?? '整体';
    groups.set(key, [...(groups.get(key) ?? []), p]);
  }
  const inner = [...groups].map(([k, list]) => `<h3>${esc(k)}</h3><ul>${list.map((p) => `<li>${esc(p)}</li>`).join('')}</ul>`).join('');
  return panel('一致性体检', `${problems.length} 项待修`, inner + extra);
}

const kv = (pairs: ReadonlyArray<[string, string]>) => `<dl>${pairs.map(([k, v]) => `<dt>${esc(k)}</dt><dd>${esc(or(v))}</dd>`).join('')}</dl>`;
const rowsOr = (head: readonly string[], rows: string[][]) => (rows.length ? table(head, rows) : `<p>${esc('未填')}</p>`);
const sec = (title: string, inner: string) => `<section class="sec"><h4>${esc(title)}</h4>${inner}</section>`;

function card(c: ChapterEntry, first: boolean): string {
  const stageAt = STAGE_INFO[c.stage]?.at;
  const sections = [
    sec('§1 基础信息', kv([
      ['章节编号', `第 ${String(c.n).padStart(3, '0')} 章`],
      ['章节标题', c.title],
      ['所属环节', c.stage ? `${c.stage}${stageAt ? `（${stageAt}）` : ''}` : ''],
      ['本章节拍', c.beat],
      ['字数目标', c.info.words],
      ['章节属性', c.info.attr],
      ['核心情绪', c.info.mood],
      ['主期待感', c.expect],
      ['章内时间', c.time],
      ['主要地点', c.place],
      ['一句话目标', c.info.goal],
    ])),
    sec('§2 上章承接', kv([['上章结尾钩子', c.carry.hook], ['遗留问题', c.carry.left], ['主角状态', c.carry.heroState], ['配角状态', c.carry.castState], ['伏笔', c.carry.fores], ['承接期待', c.carry.expect]])),
    sec('§3 本章定位', kv([['主线', c.position.main], ['推进', c.position.advance], ['人物弧', c.position.charArc], ['关系', c.position.relation], ['追读理由', c.position.whyRead], ['新期待', c.position.newExpect]])),
    sec('§4 浓缩剧情', kv([['一句话公式', c.digest]])),
    sec('§5 核心事件链', rowsOr(['事件', '起因', '行动', '结果', '作用'], c.events.map((e) => [e.what, e.cause, e.action, e.result, e.use].map(or)))),
    sec('§6 关键词与必要条件', kv([['场景', c.keywords.scene], ['情绪', c.keywords.mood], ['道具', c.keywords.props], ['关系', c.keywords.relation], ['卖点', c.keywords.sell]]) +
      table(['入场条件', '触发条件', '互动条件', '结果条件'], [[c.conditions.enter, c.conditions.trigger, c.conditions.interact, c.conditions.result].map(or)])),
    sec('§7 四段式章纲', kv([['开篇入戏', c.fourBeat.open], ['中段冲突', c.fourBeat.clash], ['核心爆点', c.fourBeat.burst], ['强钩收尾', c.fourBeat.close]])),
    sec('§8 情绪曲线', rowsOr(['节点', '情绪状态', '触发事件', '读者感受'], c.moodCurve.map((m) => [m.node, m.state, m.trigger, m.feel].map(or)))),
    sec('§9 爽点与看点', kv([['章首看点', c.sell.first], ['主要爽点', c.sell.main], ['铺垫', c.sell.build], ['释放', c.sell.release], ['反应层', c.sell.react], ['余波', c.sell.after], ['契合卖点', c.sell.fit]])),
    sec('§10 关键信息与扩写方式', rowsOr(['关键信息', '如何扩写', '扩写技法', '情绪作用'], c.expand.map((e) => [e.info, e.how, e.skill, e.effect].map(or)))),
    sec('§11 画面细节', kv([['环境', c.visual.env], ['动作微细节', c.visual.micro], ['暗示', c.visual.hint], ['替换写法', c.visual.replace], ['记忆点', c.visual.memory]])),
    sec('§12 伏笔与钩子', kv([
      ['回收自', c.foreshadow.payFrom],
      ['回收方式', c.foreshadow.payHow],
      ['回收程度', c.foreshadow.payLevel],
      ['新埋伏笔', c.foreshadow.seedNew],
      ['埋设位置', c.foreshadow.seedAt],
      ['埋设用途', c.foreshadow.seedUse],
      ['章尾钩子类型', c.foreshadow.hookType],
      ['读者会问', c.foreshadow.readerAsk],
      ['下章必须回应', c.foreshadow.nextMust],
    ])),
    sec('§13 出场角色与状态变化', rowsOr(['角色', '本章作用', '入场状态', '结束状态', '关系变化'], c.castChanges.map((x) => [x.who, x.role, x.inState, x.outState, x.relation].map(or)))),
    sec('§14 设定 / 世界观 / 道具更新', kv([['设定', c.worldUpdate.setting], ['地点', c.worldUpdate.place], ['势力', c.worldUpdate.faction], ['道具', c.worldUpdate.item], ['回写', c.worldUpdate.writeBack]])),
    sec('§15 写作约束', kv([['必须写到', c.rules.must], ['禁止写到', c.rules.forbid], ['不能泄露', c.rules.secret], ['节奏要求', c.rules.pace], ['文风要求', c.rules.style], ['不可偏离卖点', c.rules.sellPoint]])),
    sec('§16 下一章交接', kv([['下章须承接', c.handover.nextStart], ['下章须解决', c.handover.nextSolve], ['可延迟揭示', c.handover.nextDelay], ['推荐情绪', c.handover.nextMood], ['推荐章尾钩子', c.handover.nextHook]])),
    sec('§17 写作检查清单', c.checks.length ? `<ul>${c.checks.map((x) => `<li>${esc(x)}</li>`).join('')}</ul>` : `<p>${esc('未填')}</p>`),
  ].join('');
  return (
    `<details class="card" id="${esc(anchor(c))}"${first ? ' open' : ''}><summary><b>${esc(`第 ${c.n} 章`)}</b> ${esc(c.title || '未命名')} ` +
    `<small>${esc([c.stage, c.beat, c.info.attr].filter(Boolean).join(' · '))}</small> <small>${esc(`期待 · ${or(c.expect)}`)}</small></summary>${sections}</details>`
  );
}

export function renderChapterOutlineHtml(d: ChapterOutlineData, template: string = BUILTIN_CHAPTER_TEMPLATE, problems: readonly string[] = validateChapterOutline(d).problems): string {
  const values: Record<(typeof CHAPTER_PLACEHOLDERS)[number], string> = {
    __CHAPTER_TITLE__: esc(d.title || '章纲'),
    __CHAPTER_SUMMARY__: summary(d),
    __CHAPTER_CHIPS__: chips(d),
    __CHAPTER_NAV__: nav(d),
    __CHAPTER_ALIGN__: align(d),
    __CHAPTER_EXPECT__: expectation(d),
    __CHAPTER_FORES__: fores(d),
    __CHAPTER_SCENE__: scene(d),
    __CHAPTER_CURVE__: curve(d),
    __CHAPTER_CHECK__: check(d, problems),
    __CHAPTER_CARDS__: d.chapters.length ? d.chapters.map((c, i) => card(c, i === 0)).join('') : empty('未包含章纲数据（chapters 为空），请重新生成章纲。'),
  };
  return fillTemplate(template, CHAPTER_PLACEHOLDERS, values);
}
