// Volume outlines as data: the `volumeOutlineData` object the agent writes beside its Markdown,
// read leniently (a model drops fields and adds junk), checked with the sentences the writer sees
// before saving, and counted in chapters. The stage, beat and role tables are the skill
// contract's own; nothing here copies them.
import { FUNCTION_POSITIONS, STORY_BEATS, STORY_STAGES, TWIST_TYPES } from '../project/skills/outline-contract';
import { findBalancedObject } from './protocol-blocks';
import { codeFences } from './save-requests';

type Obj = Record<string, unknown>;
const isObj = (v: unknown): v is Obj => typeof v === 'object' && v !== null && !Array.isArray(v);
export const txt = (v: unknown): string => (typeof v === 'string' ? v.trim() : typeof v === 'number' && Number.isFinite(v) ? String(v) : '');
const objs = (v: unknown): Obj[] => (Array.isArray(v) ? v.filter(isObj) : []);
const num = (v: unknown, fallback: number): number => {
  const n = typeof v === 'number' ? v : typeof v === 'string' && v.trim() !== '' ? Number(v) : NaN;
  return Number.isFinite(n) ? n : fallback;
};

export interface StoryStage { stage: string; who: string; use: string; p: string[]; pay: string }
export interface VolumeStory {
  id: number;
  range: string;
  title: string;
  deliver: string;
  gift: string;
  mid: string;
  twist: string;
  hook: string;
  climax: string;
  beats: string;
  line: { main: string; sub: Array<{ n: string; v: string }>; daily: { v: string; u: string } };
  st: StoryStage[];
  link: string;
}
export interface VolumePosition { pitch: string; theme: string; narrative: string; structure: string; chapters: string; ending: string }
export interface VolumeOutlineData {
  title: string;
  goal: string;
  stories: VolumeStory[];
  position?: VolumePosition;
  roles?: Array<{ n: string; v: string }>;
  foreshadows?: Array<{ v: string; seed: string; pay: string }>;
  cast?: Array<{ n: string; role: string; stories: string; u: string }>;
  escalation?: Array<{ id: number; stake: string; lose: string; rise: string }>;
  debts?: Array<{ q: string; from: string; plan: string }>;
  rivals?: Array<{ n: string; moves: Array<{ id: number; v: string }> }>;
  growth?: Array<{ n: string; gains: string; state: string }>;
  places?: Array<{ n: string; kind: string; stories: string; u: string }>;
}

export const POSITION_FIELDS = ['pitch', 'theme', 'narrative', 'structure', 'chapters', 'ending'] as const;

/** Stage family, name and the reader's expectation, in stage order. */
export const STAGE_INFO: Readonly<Record<string, { family: 'qi' | 'cheng' | 'zhuan' | 'he'; name: string; expect: string; at: string }>> = {
  '起①': { family: 'qi', name: '常态与破口', expect: '好奇期待', at: '第 1 章' },
  '起②': { family: 'qi', name: '人物站定', expect: '关系期待', at: '第 2 章' },
  '起③': { family: 'qi', name: '目标与代价预告', expect: '危机期待', at: '第 3 章' },
  '承①': { family: 'cheng', name: '尝试与失败', expect: '翻盘期待', at: '第 4–5 章' },
  '承②': { family: 'cheng', name: '资源拼图', expect: '成长期待', at: '第 6–7 章' },
  '承③': { family: 'cheng', name: '中点反转', expect: '反转期待', at: '第 8–9 章' },
  '转①': { family: 'zhuan', name: '认知反转', expect: '真相期待', at: '第 10 章' },
  '转②': { family: 'zhuan', name: '代价抉择', expect: '情感期待', at: '第 11 章' },
  '合①': { family: 'he', name: '小高潮兑现', expect: '爽点期待', at: '第 11–12 章' },
  '合②': { family: 'he', name: '引线与余震', expect: '续航期待', at: '第 12 章' },
};

export const BEAT_WEIGHTS: Readonly<Record<string, number>> = { 平: 1, 缓: 1.6, 落: 2.2, 升: 2.8, 起: 3.2, 紧: 4.2, 悬: 4.6, 顶: 5 };
export const beatWeight = (b: string): number => BEAT_WEIGHTS[b] ?? 2.5;

const LIMITS = { stories: 10, stages: 10, items: 3, escalation: 10, moves: 2 } as const;

function readStory(o: Obj, i: number): VolumeStory {
  const line = isObj(o.line) ? o.line : {};
  const daily = isObj(line.daily) ? line.daily : {};
  return {
    id: num(o.id, i + 1),
    range: txt(o.range),
    title: txt(o.title),
    deliver: txt(o.deliver),
    gift: txt(o.gift),
    mid: txt(o.mid),
    twist: txt(o.twist),
    hook: txt(o.hook),
    climax: txt(o.climax),
    beats: txt(o.beats),
    line: {
      main: txt(line.main),
      sub: objs(line.sub).map((s) => ({ n: txt(s.n), v: txt(s.v) })),
      daily: { v: txt(daily.v), u: txt(daily.u) },
    },
    st: objs(o.st).map((s) => ({
      stage: txt(s.stage),
      who: txt(s.who),
      use: txt(s.use),
      p: (Array.isArray(s.p) ? s.p : []).map(txt).filter((x) => x !== ''),
      pay: txt(s.pay),
    })),
    link: txt(o.link),
  };
}

function keep<T>(list: T[]): T[] | undefined {
  return list.length > 0 ? list : undefined;
}

/** Volume data from a parsed object; an object without any story is no volume. */
export function readVolumeOutlineData(value: unknown): VolumeOutlineData | null {
  if (!isObj(value)) return null;
  const stories = objs(value.stories).map(readStory);
  if (stories.length === 0) return null;
  const out: VolumeOutlineData = { title: txt(value.title) || '卷纲', goal: txt(value.goal), stories };
  if (isObj(value.position)) {
    const p = value.position;
    const position = Object.fromEntries(POSITION_FIELDS.map((k) => [k, txt(p[k])])) as unknown as VolumePosition;
    if (POSITION_FIELDS.some((k) => position[k] !== '')) out.position = position;
  }
  const set = <K extends keyof VolumeOutlineData>(k: K, v: VolumeOutlineData[K] | undefined) => {
    if (v !== undefined) out[k] = v;
  };
  set('roles', keep(objs(value.roles).map((r) => ({ n: txt(r.n), v: txt(r.v) })).filter((r) => r.n)));
  set('foreshadows', keep(objs(value.foreshadows).map((f) => ({ v: txt(f.v), seed: txt(f.seed), pay: txt(f.pay) })).filter((f) => f.v || f.seed || f.pay)));
  set('cast', keep(objs(value.cast).map((c) => ({ n: txt(c.n), role: txt(c.role), stories: txt(c.stories), u: txt(c.u) })).filter((c) => c.n)));
  set(
    'escalation',
    keep(
      objs(value.escalation)
        .map((e, i) => ({ id: num(e.id, i + 1), stake: txt(e.stake), lose: txt(e.lose), rise: txt(e.rise) }))
        .filter((e) => e.stake || e.lose || e.rise),
    ),
  );
  set('debts', keep(objs(value.debts).map((d) => ({ q: txt(d.q), from: txt(d.from), plan: txt(d.plan) })).filter((d) => d.q)));
  set(
    'rivals',
    keep(
      objs(value.rivals)
        .map((r) => ({ n: txt(r.n), moves: objs(r.moves).map((m, i) => ({ id: num(m.id, i + 1), v: txt(m.v) })).filter((m) => m.v) }))
        .filter((r) => r.n),
    ),
  );
  set('growth', keep(objs(value.growth).map((g) => ({ n: txt(g.n), gains: txt(g.gains), state: txt(g.state) }))));
  set('places', keep(objs(value.places).map((p) => ({ n: txt(p.n), kind: txt(p.kind), stories: txt(p.stories), u: txt(p.u) }))));
  return out;
}

/**
 * The first balanced object of each candidate text, parsed; `member` names the wrapper key the
 * model is asked to use. A candidate that does not parse is given up, not searched further.
 */
export function objectsNamed(reply: string, member: string): unknown[] {
  const needle = member.toLowerCase();
  const fences = codeFences(reply).filter((f) => f.body.toLowerCase().includes(needle));
  const candidates = fences.length > 0 ? fences.map((f) => f.body) : reply.toLowerCase().includes(needle) ? [reply] : [];
  const out: unknown[] = [];
  for (const text of candidates) {
    const span = findBalancedObject(text, Math.max(0, text.indexOf('{')));
    if (!span) continue;
    let parsed: unknown;
    try {
      parsed = JSON.parse(text.slice(span.start, span.end));
    } catch {
      continue; // a broken object ends this candidate; the next one may still be whole
    }
    out.push(isObj(parsed) && isObj(parsed[member]) ? parsed[member] : parsed);
  }
  return out;
}

export function extractVolumeOutlineData(reply: string): VolumeOutlineData | null {
  for (const candidate of objectsNamed(reply, 'volumeOutlineData')) {
    const data = readVolumeOutlineData(candidate);
    if (data) return data;
  }
  return null;
}

/** The reversal type a reversal text names, as the panels count it. */
export function reversalType(text: string): string {
  const t = text.trim();
  if (t === '') return '未标注';
  const hit = TWIST_TYPES.find((type) => t.includes(type));
  return hit ? `${hit}反转` : t;
}

/** Problems of one beat string, deduplicated, in the order the chapters meet them. */
export function beatDiscipline(beats: string): string[] {
  const list = [...beats.trim()];
  const out: string[] = [];
  const push = (m: string) => {
    if (!out.includes(m)) out.push(m);
  };
  if (list.length !== 12) push(`节拍数 ${list.length}（标准为 12）`);
  for (let i = 2; i < list.length; i++) {
    const b = list[i];
    if (b === list[i - 1] && b === list[i - 2]) {
      if (b === '顶') push(`第 ${i + 1} 章「顶」三连（最多 2 连）`);
      else push(`第 ${i - 1}–${i + 1} 章连续 3 章同为「${b}」`);
    }
  }
  const last = list.length - 1;
  list.forEach((b, i) => {
    if (b === '顶' && i < last) {
      const next = list[i + 1];
      const closing = next === '悬' && i + 1 === last;
      if (next !== '落' && next !== '缓' && !closing) push(`第 ${i + 1} 章「顶」后接「${next}」（应接 落 / 缓，收尾的 顶→悬 除外）`);
    }
    if (b === '悬' && i !== last) push(`第 ${i + 1} 章出现「悬」，但悬只能落在末章`);
  });
  const unknown = [...new Set(list.filter((b) => !(STORY_BEATS as readonly string[]).includes(b)))];
  if (unknown.length > 0) push(`出现未知节拍「${unknown.join('')}」`);
  return out;
}

/** Start and end chapter of a range text; nothing when it has no number or runs backwards. */
export function rangeBounds(range: string): { start: number; end: number } | null {
  const nums = range.match(/\d+/g);
  if (!nums) return null;
  const start = Number(nums[0]);
  const end = nums.length > 1 ? Number(nums[1]) : start;
  return end < start ? null : { start, end };
}

export interface ChapterCount { perStory: number[]; total: number; estimated: boolean }

/** Chapters per story from the ranges; one unreadable range makes the whole volume an estimate. */
export function countVolumeChapters(data: VolumeOutlineData): ChapterCount {
  const bounds = data.stories.map((s) => rangeBounds(s.range));
  if (bounds.every((b) => b !== null)) {
    const perStory = bounds.map((b) => b!.end - b!.start + 1);
    return { perStory, total: perStory.reduce((a, b) => a + b, 0), estimated: false };
  }
  const perStory = data.stories.map(() => 12);
  return { perStory, total: 12 * data.stories.length, estimated: true };
}

export interface OutlineCheck { ok: boolean; problems: string[] }

const STORY_FIELDS = ['range', 'deliver', 'gift', 'hook', 'climax', 'beats'] as const;

export function validateVolumeOutline(data: VolumeOutlineData | null, markdown: string): OutlineCheck {
  const problems: string[] = [];
  if (markdown.trim() === '') problems.push('MD 正文为空，无法保存。');
  if (!data) {
    problems.push('未解析到卷纲结构化数据（volumeOutlineData），无法渲染 HTML。');
    return { ok: false, problems };
  }
  if (data.stories.length < LIMITS.stories) problems.push(`故事数量不足 10 个（当前 ${data.stories.length} 个）。`);
  data.stories.forEach((s, i) => {
    const name = `第 ${i + 1} 个故事`;
    if (!s.title) problems.push(`${name}缺少故事标题。`);
    for (const f of STORY_FIELDS) if (!s[f]) problems.push(`${name}缺少字段 ${f}。`);
    if (s.st.length < LIMITS.stages) problems.push(`${name}环节不足 10 个（当前 ${s.st.length} 个）。`);
    const present = new Set(s.st.map((x) => x.stage));
    for (const stage of STORY_STAGES) if (!present.has(stage)) problems.push(`${name}缺少环节「${stage}」。`);
    for (const x of s.st) if (x.p.length < LIMITS.items) problems.push(`${name}「${x.stage || '未知环节'}」条目不足 3 条（当前 ${x.p.length} 条）。`);
    if (s.mid && s.twist && s.mid === s.twist) problems.push(`${name}承③ 与 转① 使用了相同反转类型「${s.mid}」。`);
    if (!s.line.main) problems.push(`${name}缺少主线推进。`);
    if (!s.line.daily.v) problems.push(`${name}缺少日常插曲。`);
  });
  const emptyPosition = POSITION_FIELDS.filter((k) => !data.position?.[k]);
  if (emptyPosition.length > 0) problems.push(`卷级定位（position）缺少字段：${emptyPosition.join(' / ')}。`);
  const roleNames = (data.roles ?? []).map((r) => r.n);
  const missingRoles = FUNCTION_POSITIONS.filter((r) => !roleNames.some((n) => n.includes(r)));
  if (missingRoles.length > 0) problems.push(`卷级功能位总览（roles）缺少：${missingRoles.join(' / ')}。`);
  const esc = data.escalation?.length ?? 0;
  if (esc < LIMITS.escalation) problems.push(`大高潮分解与代价阶梯（escalation）不足 10 条（当前 ${esc} 条）。`);
  if (!data.debts) problems.push('缺少悬念债务表（debts）：本卷结束时仍未收回的悬念。');
  if (!data.rivals) problems.push('缺少对手推进表（rivals）。');
  else {
    const thin = data.rivals.filter((r) => r.moves.length < LIMITS.moves).map((r) => r.n);
    if (thin.length > 0) problems.push(`对手推进表（rivals）里 ${thin.join('、')} 的出手少于 2 次。`);
  }
  if (!data.growth) problems.push('缺少人物成长与资源表（growth）。');
  if (!data.places) problems.push('缺少地点 / 组织索引（places）。');
  if (!data.foreshadows) problems.push('缺少伏笔追踪表（foreshadows）。');
  if (!data.cast) problems.push('缺少人物出场表（cast）。');
  return { ok: problems.length === 0, problems };
}
