// Chapter outlines as data: one story of a volume split into chapters of 17 sections each, read
// from the agent's batches, merged, checked against itself and against the saved volume, and
// continued batch by batch until the story's range is covered.
import { STORY_STAGES } from '../project/skills/outline-contract';
import { codeFences } from './save-requests';
import { findBalancedObject } from './protocol-blocks';
import { beatDiscipline, objectsNamed, rangeBounds, txt, type VolumeOutlineData } from './volume-outline';

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);
const objs = (v: unknown): Obj[] => (Array.isArray(v) ? v.filter(isObj) : []);
const num = (v: unknown, fallback: number): number => {
  const n = typeof v === 'number' ? v : typeof v === 'string' && v.trim() !== '' ? Number(v) : NaN;
  return Number.isFinite(n) ? n : fallback;
};

type Texts<K extends string> = Record<K, string>;
function texts<K extends string>(v: unknown, keys: readonly K[]): Texts<K> {
  const o = isObj(v) ? v : {};
  return Object.fromEntries(keys.map((k) => [k, txt(o[k])])) as Texts<K>;
}
const list = <K extends string>(v: unknown, keys: readonly K[]): Array<Texts<K>> => objs(v).map((o) => texts(o, keys));

export const CHAPTER_SHAPE = {
  info: ['attr', 'mood', 'words', 'goal'],
  carry: ['hook', 'left', 'heroState', 'castState', 'fores', 'expect'],
  position: ['main', 'advance', 'charArc', 'relation', 'whyRead', 'newExpect'],
  events: ['what', 'cause', 'action', 'result', 'use'],
  keywords: ['scene', 'mood', 'props', 'relation', 'sell'],
  conditions: ['enter', 'trigger', 'interact', 'result'],
  fourBeat: ['open', 'clash', 'burst', 'close'],
  moodCurve: ['node', 'state', 'trigger', 'feel'],
  sell: ['first', 'main', 'build', 'release', 'react', 'after', 'fit'],
  expand: ['info', 'how', 'skill', 'effect'],
  visual: ['env', 'micro', 'hint', 'replace', 'memory'],
  foreshadow: ['payFrom', 'payHow', 'payLevel', 'seedNew', 'seedAt', 'seedUse', 'hookType', 'readerAsk', 'nextMust'],
  castChanges: ['who', 'role', 'inState', 'outState', 'relation'],
  worldUpdate: ['setting', 'place', 'faction', 'item', 'writeBack'],
  rules: ['must', 'forbid', 'secret', 'pace', 'style', 'sellPoint'],
  handover: ['nextStart', 'nextSolve', 'nextDelay', 'nextMood', 'nextHook'],
} as const;
type Shape = typeof CHAPTER_SHAPE;
type Section<K extends keyof Shape> = Texts<Shape[K][number]>;

export interface ChapterEntry {
  n: number;
  title: string;
  stage: string;
  beat: string;
  expect: string;
  time: string;
  place: string;
  seedFores: string[];
  payFores: string[];
  info: Section<'info'>;
  carry: Section<'carry'>;
  position: Section<'position'>;
  digest: string;
  events: Array<Section<'events'>>;
  keywords: Section<'keywords'>;
  conditions: Section<'conditions'>;
  fourBeat: Section<'fourBeat'>;
  moodCurve: Array<Section<'moodCurve'>>;
  sell: Section<'sell'>;
  expand: Array<Section<'expand'>>;
  visual: Section<'visual'>;
  foreshadow: Section<'foreshadow'>;
  castChanges: Array<Section<'castChanges'>>;
  worldUpdate: Section<'worldUpdate'>;
  rules: Section<'rules'>;
  handover: Section<'handover'>;
  checks: string[];
}

export interface ChapterStory { index: number; name: string; range: string; beats: string }
export interface ChapterOutlineData { title: string; story: ChapterStory; words: number; chapters: ChapterEntry[] }

/** Foreshadowing names as the model lists them: separated by 、 , ， ； ; or /. */
export const foreshadowNames = (v: unknown): string[] =>
  (Array.isArray(v) ? v.map(txt).join('、') : txt(v))
    .split(/[、,，；;/]/)
    .map((x) => x.trim())
    .filter((x) => x !== '');

function readChapter(o: Obj, i: number): ChapterEntry {
  return {
    n: num(o.n, i + 1),
    title: txt(o.title),
    stage: txt(o.stage),
    beat: txt(o.beat),
    expect: txt(o.expect),
    time: txt(o.time),
    place: txt(o.place),
    seedFores: foreshadowNames(o.seedFores),
    payFores: foreshadowNames(o.payFores),
    info: texts(o.info, CHAPTER_SHAPE.info),
    carry: texts(o.carry, CHAPTER_SHAPE.carry),
    position: texts(o.position, CHAPTER_SHAPE.position),
    digest: txt(o.digest),
    events: list(o.events, CHAPTER_SHAPE.events),
    keywords: texts(o.keywords, CHAPTER_SHAPE.keywords),
    conditions: texts(o.conditions, CHAPTER_SHAPE.conditions),
    fourBeat: texts(o.fourBeat, CHAPTER_SHAPE.fourBeat),
    moodCurve: list(o.moodCurve, CHAPTER_SHAPE.moodCurve),
    sell: texts(o.sell, CHAPTER_SHAPE.sell),
    expand: list(o.expand, CHAPTER_SHAPE.expand),
    visual: texts(o.visual, CHAPTER_SHAPE.visual),
    foreshadow: texts(o.foreshadow, CHAPTER_SHAPE.foreshadow),
    castChanges: list(o.castChanges, CHAPTER_SHAPE.castChanges),
    worldUpdate: texts(o.worldUpdate, CHAPTER_SHAPE.worldUpdate),
    rules: texts(o.rules, CHAPTER_SHAPE.rules),
    handover: texts(o.handover, CHAPTER_SHAPE.handover),
    checks: (Array.isArray(o.checks) ? o.checks : []).map(txt).filter((x) => x !== ''),
  };
}

export function readChapterOutlineData(value: unknown): ChapterOutlineData | null {
  if (!isObj(value) || !Array.isArray(value.chapters)) return null;
  const chapters = objs(value.chapters).map(readChapter);
  if (chapters.length === 0) return null;
  const s = isObj(value.story) ? value.story : {};
  return {
    title: txt(value.title) || '章纲',
    story: { index: num(s.index, 1), name: txt(s.name), range: txt(s.range), beats: txt(s.beats) },
    words: typeof value.words === 'number' && Number.isFinite(value.words) ? value.words : num(value.words, 0),
    chapters,
  };
}

/** The reply without its json fences: the Markdown the writer keeps of a batch. */
export function withoutJsonFences(reply: string): string {
  let out = '';
  let from = 0;
  for (const f of codeFences(reply)) {
    if (f.tag !== 'json') continue;
    out += reply.slice(from, f.start);
    from = f.end;
  }
  return (out + reply.slice(from)).replace(/\n{3,}/g, '\n\n').trim();
}

export function extractChapterOutlineBatch(reply: string): { data: ChapterOutlineData; md: string } | null {
  for (const candidate of objectsNamed(reply, 'chapterOutlineBatch')) {
    const data = readChapterOutlineData(candidate);
    if (data) return { data, md: withoutJsonFences(reply) };
  }
  return null;
}

/** Full chapter data for saving: the first parsing object, else each of its object members. */
export function extractChapterOutlineData(reply: string): ChapterOutlineData | null {
  const fences = codeFences(reply).filter((f) => f.body.includes('{'));
  const candidates = fences.length > 0 ? fences.map((f) => f.body) : reply.includes('{') ? [reply] : [];
  for (const text of candidates) {
    const span = findBalancedObject(text, text.indexOf('{'));
    if (!span) continue;
    let parsed: unknown;
    try {
      parsed = JSON.parse(text.slice(span.start, span.end));
    } catch {
      continue; // a broken object: the next fence may hold the data
    }
    const direct = readChapterOutlineData(parsed);
    if (direct) return direct;
    if (isObj(parsed)) {
      for (const member of Object.values(parsed)) {
        const inner = readChapterOutlineData(member);
        if (inner) return inner;
      }
    }
  }
  return null;
}

/** The fixed checklist items and the keyword that recognises each in a check text. */
export const CHECK_ITEMS: ReadonlyArray<[string, string]> = [
  ['三行内入戏', '入戏'],
  ['有明确变化', '变化'],
  ['事件链有因果', '因果'],
  ['有核心记忆点', '记忆点'],
  ['有动作微细节', '微细节'],
  ['有爽点', '爽点'],
  ['回收旧信息', '回收'],
  ['埋新信息', '埋'],
  ['有追读钩子', '钩子'],
  ['已写明下一章交接', '交接'],
];

const DAILY_BEATS = ['平', '落', '缓', '悬'];
const LIMITS = { events: 6, moods: 4, wordDrift: 0.2, wordTarget: 500 } as const;

export interface OutlineCheck { ok: boolean; problems: string[] }

export function validateChapterOutline(data: ChapterOutlineData | null): OutlineCheck {
  const problems: string[] = [];
  const done = () => ({ ok: problems.length === 0, problems });
  if (!data) {
    problems.push('未解析到章纲结构化数据（chapterOutlineData），无法渲染 HTML。');
    return done();
  }
  const chapters = data.chapters;
  if (chapters.length === 0) {
    problems.push('章纲未包含任何章节。');
    return done();
  }
  const bounds = rangeBounds(data.story.range);
  if (bounds && bounds.end - bounds.start + 1 !== chapters.length) {
    problems.push(`章节数与故事骨架不一致：骨架 ${bounds.end - bounds.start + 1} 章，实际 ${chapters.length} 章。`);
  }
  for (let i = 1; i < chapters.length; i++) {
    if (chapters[i].n !== chapters[i - 1].n + 1) problems.push(`第 ${chapters[i].n} 章的章号不连续（上一章为第 ${chapters[i - 1].n} 章）。`);
  }
  const skeleton = [...data.story.beats];
  if (skeleton.length > 0) {
    chapters.forEach((c, i) => {
      if (skeleton[i] !== undefined && c.beat !== skeleton[i]) problems.push(`第 ${c.n} 章节拍「${c.beat}」与骨架节拍「${skeleton[i]}」不一致。`);
    });
  }
  let lastStage = -1;
  for (const c of chapters) {
    if (!c.stage) {
      problems.push(`第 ${c.n} 章缺少所属环节（stage）。`);
      continue;
    }
    const at = (STORY_STAGES as readonly string[]).indexOf(c.stage);
    if (at < 0) problems.push(`第 ${c.n} 章的环节「${c.stage}」不在 10 环节体系内。`);
    else {
      if (at < lastStage) problems.push(`第 ${c.n} 章的环节「${c.stage}」出现回退，不符合 10 环节前进顺序。`);
      lastStage = Math.max(lastStage, at);
    }
  }
  for (const m of beatDiscipline(chapters.map((c) => c.beat).join(''))) {
    if (!m.startsWith('节拍数')) problems.push(`节拍纪律：${m}。`);
  }
  // where each name is first seeded anywhere in the story, so a seed in the same or a later
  // chapter is told apart from a name never seeded at all
  const seededAt = new Map<string, number>();
  for (const c of chapters) for (const name of c.seedFores) if (!seededAt.has(name)) seededAt.set(name, c.n);
  for (const c of chapters) {
    for (const name of c.payFores) {
      const seed = seededAt.get(name);
      if (seed === undefined) problems.push(`第 ${c.n} 章回收的伏笔「${name}」在本故事内没有更早的埋点。`);
      else if (seed >= c.n) problems.push(`第 ${c.n} 章回收的伏笔「${name}」埋点章号（第 ${seed} 章）不早于回收章。`);
    }
  }
  for (const c of chapters) {
    if ((c.position.advance.includes('日常') || c.position.main.includes('日常')) && !DAILY_BEATS.includes(c.beat)) {
      problems.push(`第 ${c.n} 章为日常章，但节拍是「${c.beat}」（日常只能落在 平/落/缓/悬）。`);
    }
  }
  for (const c of chapters) {
    if (c.events.length < LIMITS.events) problems.push(`第 ${c.n} 章核心事件链不足 6 条（当前 ${c.events.length} 条）。`);
    c.events.forEach((e, i) => {
      if (!e.cause) problems.push(`第 ${c.n} 章第 ${i + 1} 个事件缺少起因，不构成因果链。`);
      if (!e.result) problems.push(`第 ${c.n} 章第 ${i + 1} 个事件缺少结果，不构成因果链。`);
    });
  }
  const conditionNames: ReadonlyArray<[keyof ChapterEntry['conditions'], string]> = [
    ['enter', '入场条件'],
    ['trigger', '触发条件'],
    ['interact', '互动条件'],
    ['result', '结果条件'],
  ];
  for (const c of chapters) {
    const missing = conditionNames.filter(([k]) => !c.conditions[k]).map(([, label]) => label);
    if (missing.length > 0) problems.push(`第 ${c.n} 章缺少必要条件：${missing.join(' / ')}。`);
  }
  for (let i = 0; i + 1 < chapters.length; i++) {
    const c = chapters[i];
    const next = chapters[i + 1];
    if (!c.handover.nextStart) problems.push(`第 ${c.n} 章缺少「下一章交接」，第 ${next.n} 章会断档。`);
    if (!next.carry.hook) problems.push(`第 ${next.n} 章缺少「上章结尾钩子」，与第 ${c.n} 章接不上。`);
  }
  for (const c of chapters) {
    if (!c.rules.must && !c.rules.forbid) problems.push(`第 ${c.n} 章缺少写作约束（§15）。`);
    if (c.checks.length === 0) problems.push(`第 ${c.n} 章缺少写作检查清单（§17）。`);
  }
  const lacking = chapters
    .filter((c) => c.checks.length > 0)
    .map((c) => ({ c, missing: CHECK_ITEMS.filter(([, word]) => !c.checks.some((t) => t.includes(word))).map(([label]) => label) }))
    .filter((x) => x.missing.length > 0);
  for (const { c, missing } of lacking.slice(0, 3)) problems.push(`第 ${c.n} 章写作检查清单（§17）缺少固定项：${missing.slice(0, 5).join(' / ')}。`);
  if (lacking.length > 3) problems.push(`另有 ${lacking.length - 3} 章的 §17 检查清单缺少固定项。`);
  for (const c of chapters) {
    if (c.moodCurve.length < LIMITS.moods) problems.push(`第 ${c.n} 章情绪曲线（§8）不足 4 个节点（当前 ${c.moodCurve.length} 个）。`);
    if (c.expand.length === 0 || c.expand.some((e) => !e.info || !e.how)) problems.push(`第 ${c.n} 章关键信息与扩写方式（§10）缺失或没写清扩写方式。`);
    if (!c.visual.env || !c.visual.memory) problems.push(`第 ${c.n} 章画面细节（§11）缺少环境或记忆点。`);
    if (c.castChanges.length === 0) problems.push(`第 ${c.n} 章缺少出场角色与状态变化（§13）。`);
    if (CHAPTER_SHAPE.worldUpdate.every((k) => !c.worldUpdate[k])) problems.push(`第 ${c.n} 章缺少设定 / 世界观 / 道具更新（§14）。`);
  }
  const sum = chapterWords(data);
  if (data.words >= LIMITS.wordTarget && sum > 0 && Math.abs(sum - data.words) > data.words * LIMITS.wordDrift) {
    problems.push(`逐章字数合计 ${sum} 与故事字数目标 ${data.words} 偏差超过 20%。`);
  }
  return done();
}

/** The chapters' word targets (the digits of each `info.words`), added up. */
export function chapterWords(data: ChapterOutlineData): number {
  return data.chapters.reduce((a, c) => a + (Number(c.info.words.replace(/\D/g, '')) || 0), 0);
}

const CN_DIGITS: Readonly<Record<string, number>> = { 零: 0, 〇: 0, 一: 1, 二: 2, 两: 2, 三: 3, 四: 4, 五: 5, 六: 6, 七: 7, 八: 8, 九: 9 };

/** A Chinese or Arabic number up to 99. */
export function smallNumber(text: string): number | null {
  if (/^\d+$/.test(text)) return Number(text);
  if (text === '十') return 10;
  const m = /^([一二两三四五六七八九])?十([一二三四五六七八九])?$/.exec(text);
  if (m) return (m[1] ? CN_DIGITS[m[1]] : 1) * 10 + (m[2] ? CN_DIGITS[m[2]] : 0);
  if (text.length === 1 && text in CN_DIGITS) return CN_DIGITS[text];
  return null;
}

const dayOf = (time: string): number | null => {
  const m = /^第\s*([0-9]+|[零〇一二两三四五六七八九十]+)\s*[日天]/.exec(time);
  return m ? smallNumber(m[1]) : null;
};

const CN_UP_TO_10 = ['', '一', '二', '三', '四', '五', '六', '七', '八', '九', '十'];

/** Story numbers named by a cast entry: ranges such as 2-4 (any dash, ~, 至, 到) and single numbers. */
export function storyNumbers(text: string): Set<number> {
  const out = new Set<number>();
  const rest = text.replace(/(\d+)\s*[-—–－~～至到]\s*(\d+)/g, (_, a: string, b: string) => {
    for (let k = Number(a); k <= Number(b) && k - Number(a) < 1000; k++) out.add(k);
    return ' ';
  });
  for (const m of rest.matchAll(/\d+/g)) out.add(Number(m[0]));
  return out;
}

const OPPOSITION = ['阻力', '对手', '反派', '敌人', '敌方', '障碍'];

function foreshadowName(text: string): string {
  return text.split(/[（(：:，,、]/)[0].trim();
}

const MORE_DIGITS = /^[0-9０-９]/;
const MORE_CN_NUMERALS = /^[零〇一二三四五六七八九十百千两]/;

/** Whether `label` occurs in `text` without more of the number running on after it. */
function namesWholeNumber(text: string, label: string, more: RegExp): boolean {
  for (let at = text.indexOf(label); at >= 0; at = text.indexOf(label, at + 1)) {
    if (!more.test(text.slice(at + label.length, at + label.length + 1))) return true;
  }
  return false;
}

/** Whether a plan text names story k as "故事{k}" or, up to ten, in Chinese numerals; "故事10" and "故事十一" are not story 1. */
export function mentionsStory(text: string, k: number): boolean {
  if (namesWholeNumber(text, `故事${k}`, MORE_DIGITS)) return true;
  return Number.isInteger(k) && k >= 1 && k <= 10 && namesWholeNumber(text, `故事${CN_UP_TO_10[k]}`, MORE_CN_NUMERALS);
}

/** Problems against one saved volume, or nothing when the story is not in it. */
export function crossCheckChapterOutline(data: ChapterOutlineData, volume: VolumeOutlineData): string[] | null {
  const story = volume.stories.find((s) => s.id === data.story.index) ?? volume.stories.find((s) => s.range.trim() !== '' && s.range.trim() === data.story.range.trim());
  if (!story) return null;
  const problems: string[] = [];
  const k = story.id;
  if (data.story.range.trim() !== story.range.trim()) {
    problems.push(`章纲骨架的章号区间「${data.story.range}」与卷纲「${story.range}」不一致（卷纲：故事${story.id}${story.title ? ` ${story.title}` : ''}）。`);
  }
  const mine = [...data.story.beats];
  const theirs = [...story.beats];
  for (let i = 0; i < Math.max(mine.length, theirs.length); i++) {
    if (mine[i] !== theirs[i]) {
      problems.push(`章纲骨架节拍的顺序与卷纲不一致：第 ${i + 1} 位是「${mine[i] ?? '空'}」，卷纲是「${theirs[i] ?? '空'}」。`);
      break;
    }
  }
  const bounds = rangeBounds(data.story.range) ?? rangeBounds(story.range);
  if (bounds) {
    const outside = data.chapters.map((c) => c.n).filter((n) => n < bounds.start || n > bounds.end);
    if (outside.length > 0) problems.push(`章纲章号 ${outside.join('、')} 超出卷纲该故事的范围（第 ${bounds.start}–${bounds.end} 章）。`);
  }
  let prev: { n: number; time: string; day: number } | null = null;
  for (const c of data.chapters) {
    const day = dayOf(c.time);
    if (day === null) continue;
    if (prev && day < prev.day) {
      problems.push(`章节时间线倒退：第 ${c.n} 章「${c.time}」早于第 ${prev.n} 章「${prev.time}」。`);
      break;
    }
    prev = { n: c.n, time: c.time, day };
  }
  const haystack = data.chapters
    .map((c) =>
      [
        ...c.castChanges.flatMap((x) => [x.who, x.role]),
        ...Object.values(c.position),
        c.carry.hook,
        c.handover.nextHook,
        c.digest,
        ...c.events.flatMap((e) => Object.values(e)),
      ].join('\n'),
    )
    .join('\n');
  const absent = (volume.cast ?? [])
    .filter((m) => storyNumbers(m.stories).has(k))
    .map((m) => m.n.replace(/[（(][^）)]*[）)]/g, '').trim())
    .filter((name) => name.length >= 2 && !haystack.includes(name) && !haystack.includes(name.slice(-2)));
  for (const name of absent.slice(0, 3)) problems.push(`卷纲人物出场表写明「${name}」在故事${k}出场，但章纲里找不到该人物。`);
  if (absent.length > 3) problems.push(`另有 ${absent.length - 3} 个卷纲人物在章纲里找不到（人物出场表对齐）。`);
  const acting = (volume.rivals ?? []).filter((r) => r.moves.some((m) => m.id === k));
  if (acting.length > 0) {
    const castText = data.chapters.flatMap((c) => c.castChanges.flatMap((x) => [x.who, x.role])).join('\n');
    const opposed = OPPOSITION.some((w) => castText.includes(w)) || acting.some((r) => haystack.includes(r.n));
    if (!opposed) problems.push(`卷纲在故事${k}安排了对手出手（${acting.map((r) => r.n).join('、')}），但章纲没有任何阻力/对手角色。`);
  }
  const seeds = data.chapters.flatMap((c) => c.seedFores);
  const pays = data.chapters.flatMap((c) => c.payFores);
  const matches = (name: string, names: readonly string[]) => names.some((x) => x.includes(name) || name.includes(x));
  const fores = (volume.foreshadows ?? []).map((f) => ({ ...f, name: foreshadowName(f.v) })).filter((f) => f.name.length >= 2);
  const missingSeeds = fores.filter((f) => mentionsStory(f.seed, k) && !matches(f.name, seeds));
  const missingPays = fores.filter((f) => mentionsStory(f.pay, k) && !matches(f.name, pays));
  for (const f of missingSeeds.slice(0, 2)) problems.push(`卷纲伏笔「${f.name}」计划在故事${k}埋下，但章纲 seedFores 里没有。`);
  for (const f of missingPays.slice(0, 2)) problems.push(`卷纲伏笔「${f.name}」计划在故事${k}回收，但章纲 payFores 里没有。`);
  const all = missingSeeds.length + missingPays.length;
  if (all > 4) problems.push(`另有 ${all - Math.min(2, missingSeeds.length) - Math.min(2, missingPays.length)} 条卷纲伏笔在章纲里没有对应埋收。`);
  return problems;
}

/** The problems against the first saved volume that holds the story; none when no volume does. */
export function crossCheckAgainstVolumes(data: ChapterOutlineData, volumes: readonly VolumeOutlineData[]): string[] {
  for (const v of volumes) {
    const problems = crossCheckChapterOutline(data, v);
    if (problems) return problems;
  }
  return [];
}

export function mergeChapterBatches(batches: readonly ChapterOutlineData[]): ChapterOutlineData {
  const byNumber = new Map<number, ChapterEntry>();
  for (const b of batches) for (const c of b.chapters) byNumber.set(c.n, c);
  const first = batches[0];
  const merged: ChapterOutlineData = {
    title: first?.title ?? '章纲',
    story: first?.story ?? { index: 1, name: '', range: '', beats: '' },
    words: first?.words ?? 0,
    chapters: [...byNumber.values()].sort((a, b) => a.n - b.n),
  };
  if (!(merged.words > 0)) merged.words = chapterWords(merged);
  return merged;
}

export const CHAPTER_BATCH_SIZE = 3;

/**
 * The next batch to ask for. Without a readable range the series ends at the skeleton's beat
 * count (from the first chapter) when it has beats, else with the chapters already received, so
 * a series always ends.
 */
export function nextChapterBatch(data: ChapterOutlineData): { from: number; to: number } | null {
  const numbers = data.chapters.map((c) => c.n);
  const bounds = rangeBounds(data.story.range);
  let start: number;
  let end: number;
  if (bounds) ({ start, end } = bounds);
  else {
    const beats = [...data.story.beats].length;
    if (beats === 0 || numbers.length === 0) return null;
    start = Math.min(...numbers);
    end = start + beats - 1;
  }
  const from = numbers.length > 0 ? Math.max(...numbers) + 1 : start;
  if (from > end) return null;
  const remaining = end - from + 1;
  const size = Math.max(1, Math.ceil(remaining / Math.ceil(remaining / CHAPTER_BATCH_SIZE)));
  return { from, to: Math.min(from + size - 1, end) };
}

const orUnset = (v: string) => (v ? v : '未填');

export function buildChapterBatchPrompt(input: { data: ChapterOutlineData; batch: { from: number; to: number }; problems?: readonly string[] }): string {
  const { data, batch } = input;
  const problems = input.problems ?? [];
  const done = data.chapters.map((c) => c.n);
  const skeleton = { title: data.title, story: data.story, words: data.words, doneChapters: done };
  const summary =
    data.chapters.length === 0
      ? '（本批是第一批，无已完成内容）'
      : data.chapters
          .map(
            (c) =>
              `第 ${c.n} 章《${c.title || '未命名'}》；环节 ${orUnset(c.stage)} / 节拍 ${orUnset(c.beat)} / 期待 ${orUnset(c.expect)}；` +
              `预埋伏笔：${c.seedFores.join('、') || '无'}；回收伏笔：${c.payFores.join('、') || '无'}；` +
              `下一章须承接：${orUnset(c.handover.nextStart)}；章尾钩子类型：${orUnset(c.foreshadow.hookType)}`,
          )
          .join('\n');
  const parts = [
    `继续生成章纲的第 ${batch.from}–${batch.to} 章（只写这一批，不要重复已完成的章节）。`,
    '',
    '## 故事骨架（不得改动，story.range / story.beats 必须与卷纲一致）',
    '```json',
    JSON.stringify(skeleton, null, 2),
    '```',
    '',
    '## 已完成章节摘要（用于承接：伏笔埋收、章间交接、人物与地点连续性）',
    summary,
    '',
    '## 本批要求',
    `1. 只写第 ${batch.from}–${batch.to} 章，每章完整写出 §1–§17 共 17 节。`,
    '2. 每章必须填写 stage / beat / expect / time / place / seedFores / payFores 七个对齐字段，beat 必须与骨架节拍在该章位置上的字逐字相同。',
    '3. 每章 handover 写清下一章交接，下一章 carry.hook 承接上章结尾钩子；payFores 只能回收本故事更早章节埋下的伏笔。',
    '4. 先输出本批 Markdown 正文，再输出一个 json 代码块，顶层字段为 chapterOutlineBatch。',
    '5. 不要输出 outlineSaveRequest，不要输出 HTML，不要使用“…”“同上”等省略写法。',
    '6. 核心事件链、情绪曲线、关键信息与扩写方式、画面细节、出场角色与状态变化、设定更新、写作约束不得为空。',
    '7. checks 必须覆盖 10 个固定检查项：三行内入戏、有明确变化、事件链有因果、有核心记忆点、有动作微细节、有爽点、回收旧信息、埋新信息、有追读钩子、已写明下一章交接。',
  ];
  if (problems.length > 0) {
    parts.push('', `## 上一轮校验发现的问题（本批必须修好，共 ${problems.length} 项）`, ...problems.slice(0, 12).map((p) => `- ${p}`));
    if (problems.length > 12) parts.push(`- （另有 ${problems.length - 12} 项同类问题，按同样方式修好）`);
  }
  return parts.join('\n');
}
