// The volume report (卷纲折叠树): the volume's ledgers as panels and its ten stories as a folding
// tree, poured into a replaceable template. Folding is `<details>` and jumping is anchors, so the
// page needs no script and is shown only in the sandboxed preview frame.
import { FUNCTION_POSITIONS, STORY_STAGES, TWIST_TYPES } from '../project/skills/outline-contract';
import { beatCurveSvg, empty, esc, fillTemplate, panel, table } from './outline-html';
import { BUILTIN_VOLUME_TEMPLATE } from './outline-templates-builtin';
import { STAGE_INFO, beatDiscipline, countVolumeChapters, reversalType, type ChapterCount, type VolumeOutlineData, type VolumeStory } from './volume-outline';

export const VOLUME_PLACEHOLDERS = [
  '__VOLUME_TITLE__',
  '__VOLUME_GOAL__',
  '__VOLUME_CHIPS__',
  '__VOLUME_POSITION__',
  '__VOLUME_NAV__',
  '__VOLUME_LEDGER__',
  '__VOLUME_REVERSALS__',
  '__VOLUME_SIDELINES__',
  '__VOLUME_HOOKS__',
  '__VOLUME_ESCALATION__',
  '__VOLUME_RIVALS__',
  '__VOLUME_FORESHADOWS__',
  '__VOLUME_CAST__',
  '__VOLUME_PACING__',
  '__VOLUME_TREE__',
] as const;

const chip = (text: string) => `<span class="chip">${esc(text)}</span>`;
const or = (v: string, fallback = '未填') => (v.trim() ? v : fallback);

function reversalTypes(data: VolumeOutlineData): string[] {
  const found = new Set<string>();
  for (const s of data.stories) for (const t of [s.mid, s.twist]) for (const type of TWIST_TYPES) if (t.includes(type)) found.add(type);
  return [...found];
}

interface SideLine { name: string; byStory: Map<number, string> }
function sideLines(data: VolumeOutlineData): SideLine[] {
  const lines = new Map<string, SideLine>();
  data.stories.forEach((s, i) => {
    for (const sub of s.line.sub) {
      const name = sub.n || '未命名支线';
      let line = lines.get(name);
      if (!line) lines.set(name, (line = { name, byStory: new Map() }));
      line.byStory.set(i, sub.v);
    }
  });
  return [...lines.values()];
}

function chips(data: VolumeOutlineData, count: ChapterCount, types: number): string {
  const stages = data.stories.reduce((a, s) => a + s.st.length, 0);
  const subs = data.stories.reduce((a, s) => a + s.line.sub.length, 0);
  return [
    chip(`${data.stories.length} 个故事`),
    chip(`${count.total} 章${count.estimated ? '（估算）' : ''}`),
    chip(`${stages} 个环节`),
    `<span class="chip">10 环节 <small>起3+承3+转2+合2</small></span>`,
    chip(`${types}/7 类反转覆盖`),
    chip(`${subs} 条支线`),
    chip(`${data.foreshadows?.length ?? 0} 条伏笔`),
  ].join('');
}

const POSITION_ROWS: ReadonlyArray<[keyof NonNullable<VolumeOutlineData['position']>, string]> = [
  ['pitch', '卷定位'],
  ['theme', '主题句'],
  ['narrative', '叙事形态'],
  ['structure', '结构选用'],
  ['chapters', '建议章数'],
  ['ending', '卷末落点'],
];

function positionPanels(data: VolumeOutlineData): string {
  const p = data.position;
  const pos = p
    ? table(['项目', '内容'], POSITION_ROWS.map(([k, label]) => [label, or(p[k])]))
    : empty('本次未生成卷级定位（技能要求 position 填写 pitch / theme / narrative / structure / chapters / ending）。');
  const roles = data.roles
    ? table(['功能位', '说明'], data.roles.map((r) => [r.n, or(r.v)]))
    : empty('本次未生成人物功能位（技能要求 roles 覆盖 引路 / 主角 / 阻力 / 镜子 / 代价 / 预埋）。');
  return panel('卷级定位', '', pos) + panel('卷级人物功能位总览', `${data.roles?.length ?? 0} 个功能位`, roles);
}

function nav(data: VolumeOutlineData): string {
  const links = data.stories.map((s) => `<a href="#story-${esc(s.id)}">${esc(`${s.id}. ${s.title || '未命名'}`)}</a>`).join('');
  return `<nav class="nav"><span class="nav-title">跳到故事</span>${links}</nav>`;
}

function ledger(data: VolumeOutlineData, count: ChapterCount): string {
  const last = data.stories[data.stories.length - 1];
  const words = ((count.total * 2500) / 10000).toFixed(1);
  const min = Math.min(...count.perStory);
  const max = Math.max(...count.perStory);
  const rows: string[][] = [
    ['全卷章数', `${count.total} 章${count.estimated ? '（按每故事 12 章估算）' : ''}`],
    ['全卷字数', `约 ${words} 万字（按 2500 字 / 章估算）`],
    ['小高潮数量', `${data.stories.length} 个`],
    ['大高潮位置', `${last?.range || '末尾故事'}（合①–合②）`],
    ['每故事章节', `${min}–${max} 章`],
    ['每故事环节数', '10 个（固定：起3 + 承3 + 转2 + 合2）'],
  ];
  const noRest = data.stories.filter((s) => s.beats && ![...s.beats].some((b) => '平落缓悬'.includes(b))).map((s) => `故事${s.id}`);
  const layers = table(
    ['层', '配比', '说明'],
    [
      ['主线', '60%', '每个故事的主线推进'],
      ['支线', '25%', '每个故事 1–2 条支线'],
      ['日常', '15%', '落在 平 / 落 / 缓 / 悬 的章节'],
      ...(noRest.length > 0 ? [['日常无处落拍', '—', `${noRest.join('、')} 的节拍里没有 平 / 落 / 缓 / 悬`]] : []),
    ],
  );
  const beats: string[] = [];
  const seps: number[] = [];
  const labels: Array<{ at: number; text: string }> = [];
  let peaks = 0;
  for (const s of data.stories) {
    seps.push(beats.length);
    labels.push({ at: beats.length, text: `故事${s.id}` });
    for (const b of s.beats) {
      beats.push(b);
      if (b === '顶') peaks++;
    }
  }
  const curve =
    beats.length < 2
      ? empty('本次未生成 12 章节拍（beats），无法绘制曲线。')
      : `${beatCurveSvg(beats, seps, labels)}<p class="caption">纵轴＝节拍强度（平 1 → 顶 5），虚线分隔各故事，圆点为峰值（顶）。</p>`;
  return (
    panel('整卷账本', '', table(['项目', '数值'], rows)) +
    panel('三层线配比', '主线 60% · 支线 25% · 日常 15%', layers) +
    panel('期待感强度曲线', beats.length < 2 ? '' : `全卷 ${beats.length} 章 · 峰值（顶）${peaks} 次`, curve)
  );
}

function reversals(data: VolumeOutlineData, types: number): string {
  const counts = new Map<string, number>();
  for (const s of data.stories) {
    for (const t of [s.mid, s.twist]) {
      const type = reversalType(t);
      counts.set(type, (counts.get(type) ?? 0) + 1);
    }
  }
  const chipsHtml = [...counts].map(([t, n]) => chip(`${t} × ${n}`)).join('');
  const repeated = [...counts].filter(([t, n]) => n > 2 && t !== '未标注').map(([t]) => t);
  const warn = repeated.length > 0 ? `<p class="warn">${esc(`重复使用：${repeated.join('、')}（同一类型超过 2 次，建议换成其他类型）`)}</p>` : '';
  const rows = data.stories.map((s) => [`故事${s.id}`, or(s.mid), or(s.twist)]);
  return panel(
    '反转类型分布',
    `全卷 ${2 * data.stories.length} 次 · 覆盖 ${types}/7 类（技能要求 ≥5 类）`,
    `<div class="chips">${chipsHtml}</div>${warn}${table(['故事', '承③', '转①'], rows)}`,
  );
}

function sidelinePanel(data: VolumeOutlineData): string {
  const lines = sideLines(data);
  const note = `${lines.length} 条支线 × ${data.stories.length} 个故事`;
  if (lines.length === 0) return panel('支线推进矩阵', note, empty('本次未生成支线数据（技能要求每个故事的 line.sub 至少 1 条支线）。'));
  const head = `<tr><th>支线</th>${data.stories.map((s) => `<th>${esc(s.id)}</th>`).join('')}<th>出现</th></tr>`;
  const body = lines
    .map((l) => {
      const cells = data.stories
        .map((_, i) => (l.byStory.has(i) ? `<td class="on" title="${esc(l.byStory.get(i))}">●</td>` : '<td class="off">·</td>'))
        .join('');
      return `<tr><td>${esc(l.name)}</td>${cells}<td>${l.byStory.size}/${data.stories.length}</td></tr>`;
    })
    .join('');
  const nodes = lines
    .map((l) => {
      const items = [...l.byStory].map(([i, v]) => `<li>${esc(`故事${data.stories[i].id}《${data.stories[i].title}》：${v}`)}</li>`).join('');
      return `<details class="node"><summary>${esc(l.name)} <small>${esc(`出现 ${l.byStory.size} 个故事`)}</small></summary><ul>${items}</ul></details>`;
    })
    .join('');
  return panel('支线推进矩阵', note, `<table class="matrix"><thead>${head}</thead><tbody>${body}</tbody></table>${nodes}`);
}

function hooks(data: VolumeOutlineData): string {
  if (data.stories.length === 0) return '';
  const rows = data.stories.map((s, i) => {
    const next = data.stories[i + 1];
    const receiver = next ? `${next.id}. ${next.title}` : '下一卷 起①';
    const linkText = s.link || next?.st[0]?.p[0] || '';
    const tag = s.link ? '承接说明' : next ? '下一故事起①破口' : '卷末落点';
    return [String(s.id), or(s.hook), receiver, linkText ? `${tag}：${linkText}` : tag];
  });
  return panel('引线闭环表', '上一故事合②引线 = 下一故事起①破口', table(['故事', '合②引线', '接收故事', '衔接'], rows));
}

function escalation(data: VolumeOutlineData): string {
  const esc1 = data.escalation
    ? table(['故事', '赌注', '失去', '升级'], data.escalation.map((e) => [String(e.id), e.stake, e.lose, e.rise]))
    : empty('本次未生成代价阶梯（技能要求 escalation 每个故事 1 条）。');
  const debts = data.debts
    ? table(['悬念', '来源', '回收计划'], data.debts.map((d) => [d.q, or(d.from), or(d.plan)]))
    : empty('本次未生成悬念债务表（技能要求 debts 列出卷末仍未收回的悬念）。');
  return panel('大高潮分解 · 代价阶梯', `${data.stories.length} 个故事`, esc1) + panel('悬念债务表', `${data.debts?.length ?? 0} 条悬念`, debts);
}

function rivals(data: VolumeOutlineData): string {
  const r = data.rivals
    ? table(['对手', '出手'], data.rivals.map((x) => [x.n, x.moves.map((m) => `故事${m.id}：${m.v}`).join('；') || '未填']))
    : empty('本次未生成对手推进表（技能要求 rivals 每个对手至少出手 2 次）。');
  const g = data.growth
    ? table(['人物', '获得', '状态'], data.growth.map((x) => [x.n, or(x.gains), or(x.state)]))
    : empty('本次未生成人物成长与资源表（技能要求 growth 填写 n / gains / state）。');
  const p = data.places
    ? table(['名称', '类型', '故事', '用途'], data.places.map((x) => [x.n, or(x.kind), or(x.stories), or(x.u)]))
    : empty('本次未生成地点 / 组织索引（技能要求 places 填写 n / kind / stories / u）。');
  return (
    panel('对手推进表', `${data.rivals?.length ?? 0} 个对手`, r) +
    panel('人物成长与资源表', `${data.growth?.length ?? 0} 人`, g) +
    panel('地点 / 组织索引', `${data.places?.length ?? 0} 项`, p)
  );
}

function foreshadows(data: VolumeOutlineData): string {
  const list = data.foreshadows ?? [];
  const closed = list.filter((f) => f.pay).length;
  const inner = list.length
    ? table(['伏笔', '埋设', '回收', '状态'], list.map((f) => [or(f.v), or(f.seed), or(f.pay), f.pay ? '已闭环' : '未闭环']))
    : empty('本次未生成伏笔追踪表（技能要求 foreshadows 填写 v / seed / pay）。');
  return panel('伏笔追踪表', `${list.length} 条 · 已闭环 ${closed} 条`, inner);
}

const CAST_MARKS = ['引路', '阻力', '镜子', '代价', '主角', '预埋'] as const;
function cast(data: VolumeOutlineData): string {
  const list = data.cast ?? [];
  const inner = list.length
    ? table(['人物', '功能位', '出场故事', '作用'], list.map((c) => [c.n, CAST_MARKS.find((m) => c.role.includes(m)) ?? or(c.role), or(c.stories), or(c.u)]))
    : empty(`本次未生成人物出场表（技能要求 cast 标明 ${FUNCTION_POSITIONS.join(' / ')} 功能位）。`);
  return panel('人物出场表', `${list.length} 人`, inner);
}

const STAGE_MATRIX_HEAD = `<tr><th>故事</th>${STORY_STAGES.map((st) => `<th>${esc(st)}</th>`).join('')}<th>齐全</th></tr>`;

function pacing(data: VolumeOutlineData): string {
  const checks = data.stories.map((s) => ({ s, problems: beatDiscipline(s.beats) }));
  const okCount = checks.filter((c) => c.problems.length === 0).length;
  const rows = checks.map(({ s, problems }) => [`故事${s.id}`, or(s.beats), problems.length === 0 ? '合规' : problems.join('；')]);
  const rule = '<p class="rule">12 拍纪律：不连续 3 章同节拍 ｜ 顶最多 2 连 ｜ 顶后接 落/缓（收尾的 顶→悬 除外）｜ 悬必须落在末章</p>';
  let body = '';
  for (const s of data.stories) {
    // the first entry of each stage name counts, as a search from the front finds it
    const byStage = new Map<string, number>();
    for (const e of s.st) if (!byStage.has(e.stage)) byStage.set(e.stage, e.p.length);
    let full = 0;
    let cells = '';
    for (const st of STORY_STAGES) {
      const items = byStage.get(st);
      if (items === undefined) cells += '<td>·</td>';
      else if (items >= 3) {
        full++;
        cells += '<td>●</td>';
      } else cells += '<td>○</td>';
    }
    body += `<tr><td>${esc(`故事${s.id}`)}</td>${cells}<td>${full}/10</td></tr>`;
  }
  return (
    panel('节拍体检', `合规 ${okCount}/${data.stories.length} 个故事`, `${table(['故事', '节拍', '体检'], rows)}${rule}`) +
    panel(
      '环节完整性矩阵',
      `${data.stories.length} 个故事 × 10 环节`,
      `<table class="matrix"><thead>${STAGE_MATRIX_HEAD}</thead><tbody>${body}</tbody></table><p class="legend">● 环节齐全（≥3 条）　○ 环节存在但条目不足　· 环节缺失</p>`,
    )
  );
}

// The tree is the largest part of the page, some two hundred pieces per story. It is appended to
// one string, and the page's own words between two values are single constants — the end of one
// line together with the label that opens the next — so each value costs about one join. Labels
// are this page's own words; a side line's name is escaped where it joins one.
const open = (label: string) => `<p><b>${label}</b>`;
const next = (label: string) => `</p>${open(label)}`;

/** The fixed opening of each known stage's node: its summary, its expectation line and the label of its pay-off. */
const STAGE_HEADS: ReadonlyMap<string, string> = new Map(
  Object.entries(STAGE_INFO).map(([stage, info]) => [
    stage,
    `<details class="node stage ${info.family}"><summary>${esc(stage)} ${info.name} <small>${info.at}</small></summary>${open('期待 · ')}${esc(info.expect)}${next('兑现 · ')}`,
  ]),
);
const stageHead = (stage: string): string =>
  STAGE_HEADS.get(stage) ?? `<details class="node stage unknown"><summary>${esc(stage || '未知环节')}  <small></small></summary>${open('期待 · ')}未填${next('兑现 · ')}`;

const J = {
  deliver: next('交付 · '),
  gift: next('获得 · '),
  hook: next('引线 · '),
  main: `</p><details class="node"><summary>本故事的三层线</summary>${open('主线 · ')}`,
  daily: next('日常 · '),
  use: next('作用 · '),
  mid: next('承③ · '),
  twist: next('转① · '),
  who: next('人物 · '),
  items: '</p><ul><li>',
} as const;
/** What comes before beat k of the list: the end of beat k − 1 and the opening of beat k. */
const beatJoint = Array.from({ length: 33 }, (_, k) => `${k > 1 ? '</b></li>' : ''}<li>第${k}章 <b>`);

function storyNode(s: VolumeStory, first: boolean): string {
  let h =
    `<details class="story" id="story-${esc(s.id)}"${first ? ' open' : ''}><summary><span class="range">${esc(or(s.range))}</span> ` +
    `<b>${esc(`${s.id}. ${s.title || '未命名'}`)}</b> <small>${esc(`承③ · ${or(s.mid)}`)}</small> <small>${esc(`转① · ${or(s.twist)}`)}</small></summary>${open('高潮 · ')}` +
    esc(or(s.climax)) +
    J.deliver +
    esc(or(s.deliver)) +
    J.gift +
    esc(or(s.gift)) +
    J.hook +
    esc(or(s.hook)) +
    J.main +
    esc(or(s.line.main));
  for (const x of s.line.sub) h += next(`支线 · ${esc(x.n || '未命名支线')}：`) + esc(or(x.v));
  h += J.daily + esc(or(s.line.daily.v)) + J.use + esc(or(s.line.daily.u)) + '</p></details>';
  let items = '';
  let k = 0;
  for (const b of s.beats) {
    k++;
    items += (beatJoint[k] ?? `</b></li><li>第${k}章 <b>`) + esc(b);
  }
  h += `<details class="node"><summary>12 章情绪节拍 <small>共 ${k} 拍</small></summary><ol class="beats">${k > 0 ? `${items}</b></li>` : ''}</ol></details>`;
  for (const x of s.st) {
    h += stageHead(x.stage) + esc(or(x.pay));
    if (x.stage === '承③') h += J.mid + esc(or(s.mid));
    else if (x.stage === '转①') h += J.twist + esc(or(s.twist));
    // the joining words need no escaping, so each side is escaped on its own
    h += J.who + esc(or(x.who)) + ' → 作用：' + esc(or(x.use));
    h += x.p.length > 0 ? `${J.items}${x.p.map(esc).join('</li><li>')}</li></ul></details>` : '</p><ul></ul></details>';
  }
  return h + `</details>`;
}

function tree(data: VolumeOutlineData): string {
  if (data.stories.length === 0) return empty('未包含卷纲数据（stories 为空），请重新生成卷纲。');
  let stories = '';
  data.stories.forEach((s, i) => (stories += storyNode(s, i === 0)));
  return (
    `<details class="root" open><summary><b>卷 1</b> ${esc(data.title)} <small>${esc(`10 环节 × ${data.stories.length} 故事`)}</small></summary>` +
    `<p class="goal">${esc(data.goal)}</p>${stories}</details>`
  );
}

export function renderVolumeOutlineHtml(data: VolumeOutlineData, template: string = BUILTIN_VOLUME_TEMPLATE): string {
  const count = countVolumeChapters(data);
  const types = reversalTypes(data).length;
  const values: Record<(typeof VOLUME_PLACEHOLDERS)[number], string> = {
    __VOLUME_TITLE__: esc(data.title || '卷纲'),
    __VOLUME_GOAL__: esc(data.goal),
    __VOLUME_CHIPS__: chips(data, count, types),
    __VOLUME_POSITION__: positionPanels(data),
    __VOLUME_NAV__: nav(data),
    __VOLUME_LEDGER__: ledger(data, count),
    __VOLUME_REVERSALS__: reversals(data, types),
    __VOLUME_SIDELINES__: sidelinePanel(data),
    __VOLUME_HOOKS__: hooks(data),
    __VOLUME_ESCALATION__: escalation(data),
    __VOLUME_RIVALS__: rivals(data),
    __VOLUME_FORESHADOWS__: foreshadows(data),
    __VOLUME_CAST__: cast(data),
    __VOLUME_PACING__: pacing(data),
    __VOLUME_TREE__: tree(data),
  };
  return fillTemplate(template, VOLUME_PLACEHOLDERS, values);
}
