// The rule-based fact check over consecutive chapter snapshots, and the foreshadowing debt: the
// dashboard's two sources that need no model.
import type { ChapterSnapshot } from '../memory/snapshot';
import type { ForeshadowingItem } from '../memory/foreshadowing';

export type FactSeverity = 'blocking' | 'high' | 'medium' | 'low';
export type FactType =
  | 'character_jump'
  | 'location_conflict'
  | 'item_holder_change'
  | 'org_flip'
  | 'timeline_conflict'
  | 'setting_conflict'
  | 'relationship_reversal'
  | 'causality_break';

export interface FactCheckResult {
  severity: FactSeverity;
  type: FactType;
  message: string;
  evidenceA: string;
  evidenceB: string;
  chapters: [number, number];
  confidence: number;
  suggestion: string;
}

export const FACT_TYPE_LABELS: Record<FactType, string> = {
  character_jump: '人物状态跳变',
  location_conflict: '地点冲突',
  item_holder_change: '物品持有变化',
  org_flip: '组织立场变化',
  timeline_conflict: '时间线冲突',
  setting_conflict: '设定冲突',
  relationship_reversal: '关系反转',
  causality_break: '因果断裂',
};

const HEALTH: Record<string, number> = { 健康: 5, 轻伤: 4, 受伤: 3, 重伤: 2, 濒死: 1, 死亡: 0, 已死: 0 };
const OPPOSITE_EVENTS: Array<[string, string]> = [
  ['出发', '到达'],
  ['死亡', '出现'],
  ['开始', '结束'],
  ['闭关', '外出'],
];
const OPPOSITE_RELATIONS: Array<[string, string]> = [
  ['友好', '敌对'],
  ['信任', '怀疑'],
  ['爱慕', '仇恨'],
  ['同盟', '敌对'],
];

export function snapshotLabel(s: Pick<ChapterSnapshot, 'chapterNumber' | 'chapterTitle'>): string {
  return s.chapterNumber < 0 ? s.chapterTitle || `大纲快照(${s.chapterNumber})` : `第${s.chapterNumber}章`;
}

function keyed(lines: string[] | undefined): Map<string, string> {
  const out = new Map<string, string>();
  for (const line of lines ?? []) {
    const at = line.search(/[:：]/);
    if (at < 0) continue;
    const key = line.slice(0, at).trim();
    const value = line.slice(at + 1).trim();
    if (key && value) out.set(key, value);
  }
  return out;
}

function fieldOf(details: Record<string, Record<string, unknown>> | undefined, field: string): Map<string, string> {
  const out = new Map<string, string>();
  for (const [name, d] of Object.entries(details ?? {})) {
    const v = d?.[field];
    if (typeof v === 'string' && v.trim()) out.set(name, v.trim());
  }
  return out;
}

const TIME_POINT = /第[零一二三四五六七八九十百千万两\d]+[天日月年]/;

function subjectOf(fact: string): string {
  const at = fact.search(/[：:]|是|为|属于/);
  return at > 0 ? fact.slice(0, at).trim() : [...fact].slice(0, 20).join('');
}

const anyOf = (text: string, words: string[]) => words.some((w) => text.includes(w));

function comparePair(a: ChapterSnapshot, b: ChapterSnapshot): FactCheckResult[] {
  const out: FactCheckResult[] = [];
  const la = snapshotLabel(a);
  const lb = snapshotLabel(b);
  const chapters: [number, number] = [a.chapterNumber, b.chapterNumber];
  const eventsA = a.events ?? [];
  const eventsB = b.events ?? [];

  const statesA = keyed(a.characterStateChanges);
  for (const [name, sb] of keyed(b.characterStateChanges)) {
    const sa = statesA.get(name);
    if (!sa || sa === sb) continue;
    const evidenceA = `${la}：${name}=${sa}`;
    const evidenceB = `${lb}：${name}=${sb}`;
    if (sa in HEALTH && sb in HEALTH) {
      if (HEALTH[sa] - HEALTH[sb] >= 2)
        out.push({ severity: 'blocking', type: 'character_jump', message: `角色"${name}"状态从"${sa}"跳变到"${sb}"，但中间缺少受伤或治疗事件`, evidenceA, evidenceB, chapters, confidence: 1, suggestion: `请在${la}到${lb}之间补充状态变化事件，或修正角色状态。` });
    } else {
      out.push({ severity: 'medium', type: 'character_jump', message: `角色"${name}"状态从"${sa}"变为"${sb}"，需要确认是否有对应事件支撑`, evidenceA, evidenceB, chapters, confidence: 0.7, suggestion: '请确认该状态变化是否合理，若合理可忽略。' });
    }
  }

  const holdersA = fieldOf(a.itemDetails, 'holder');
  for (const [item, hb] of fieldOf(b.itemDetails, 'holder')) {
    const ha = holdersA.get(item);
    if (!ha || ha === hb) continue;
    const excused = eventsA.some((e) => e.includes(item) && anyOf(e, ['给', '交给', '夺取', '失去'])) || eventsB.some((e) => e.includes(item) && anyOf(e, ['获得', '拿到', '拾取']));
    if (excused) continue;
    out.push({ severity: 'medium', type: 'item_holder_change', message: `物品"${item}"的持有者从"${ha}"变为"${hb}"，但缺少转移事件`, evidenceA: `${la}：${item}由${ha}持有`, evidenceB: `${lb}：${item}由${hb}持有`, chapters, confidence: 0.8, suggestion: `请补充"${item}"如何从${ha}转移到${hb}，或修正持有者信息。` });
  }

  const leadersA = fieldOf(a.organizationDetails, 'leader');
  for (const [org, rb] of fieldOf(b.organizationDetails, 'leader')) {
    const ra = leadersA.get(org);
    if (!ra || ra === rb) continue;
    const excused = eventsA.some((e) => e.includes(org) && anyOf(e, ['易主', '夺权', '换帅', '推翻'])) || eventsB.some((e) => e.includes(org) && anyOf(e, ['新主', '接任', '上位']));
    if (excused) continue;
    out.push({ severity: 'medium', type: 'org_flip', message: `组织"${org}"的领导者从"${ra}"变为"${rb}"，但缺少权力变更事件`, evidenceA: `${la}：${org}由${ra}领导`, evidenceB: `${lb}：${org}由${rb}领导`, chapters, confidence: 0.8, suggestion: `请补充"${org}"权力变更的原因，或修正领导者信息。` });
  }

  for (const ea of a.timelineEvents ?? []) {
    const pa = TIME_POINT.exec(ea)?.[0];
    if (!pa) continue;
    for (const eb of b.timelineEvents ?? []) {
      if (TIME_POINT.exec(eb)?.[0] !== pa) continue;
      const clash = OPPOSITE_EVENTS.some(([x, y]) => (ea.includes(x) && eb.includes(y)) || (ea.includes(y) && eb.includes(x)));
      if (clash) out.push({ severity: 'high', type: 'timeline_conflict', message: `时间线冲突：同一时间点"${pa}"出现互相矛盾的事件`, evidenceA: `${la}：${ea}`, evidenceB: `${lb}：${eb}`, chapters, confidence: 0.9, suggestion: `请统一"${pa}"这个时间点发生的事件。` });
    }
  }

  const NEG = ['不是', '不再', '并非', '没有'];
  const POS = ['是', '属于', '拥有'];
  for (const fa of a.newCanonFacts ?? []) {
    for (const fb of b.newCanonFacts ?? []) {
      const subject = subjectOf(fa);
      if (!subject || subject !== subjectOf(fb)) continue;
      if ((anyOf(fa, NEG) && anyOf(fb, POS)) || (anyOf(fb, NEG) && anyOf(fa, POS)))
        out.push({ severity: 'high', type: 'setting_conflict', message: `设定矛盾：关于"${subject}"的描述前后不一致`, evidenceA: `${la}：${fa}`, evidenceB: `${lb}：${fb}`, chapters, confidence: 0.85, suggestion: `请统一"${subject}"的设定描述。` });
    }
  }

  const relA = keyed(a.relationshipChanges);
  const excusedRelations = [...eventsA, ...eventsB].some((e) => anyOf(e, ['关系', '背叛', '决裂', '和解']));
  if (!excusedRelations) {
    for (const [key, rb] of keyed(b.relationshipChanges)) {
      const ra = relA.get(key);
      if (!ra) continue;
      const flips = OPPOSITE_RELATIONS.some(([x, y]) => (ra.includes(x) && rb.includes(y)) || (ra.includes(y) && rb.includes(x)));
      if (!flips) continue;
      const pair = key.replace('->', '与');
      out.push({ severity: 'medium', type: 'relationship_reversal', message: `关系反转：${pair}从"${ra}"变为"${rb}"，但缺少过渡事件`, evidenceA: `${la}：${pair}关系=${ra}`, evidenceB: `${lb}：${pair}关系=${rb}`, chapters, confidence: 0.75, suggestion: '请补充关系变化的原因，或修正关系状态。' });
    }
  }

  for (const [event, d] of Object.entries(b.eventDetails ?? {})) {
    const cause = typeof d?.cause === 'string' ? d.cause : '';
    const ref = /第(\d+)章/.exec(cause);
    if (!ref || !(cause.includes('参考') || cause.includes('见'))) continue;
    const head = cause.split(/[:：]/)[0];
    const found = eventsB.some((e) => e !== event && e.includes(head));
    if (found) continue;
    const n = Number(ref[1]);
    out.push({ severity: 'low', type: 'causality_break', message: `事件"${event}"引用了可能不存在的前置事件：${cause}`, evidenceA: `${lb}：该事件依赖第${n}章内容`, evidenceB: '当前快照中未找到匹配的前置事件', chapters: [n, b.chapterNumber], confidence: 0.5, suggestion: `请确认第${n}章是否存在对应前置事件。` });
  }
  return out;
}

export interface FactCheckRun {
  results: FactCheckResult[];
  checkedChapterCount: number;
  ruleEngineTime: number;
}

/** Compares each chapter snapshot with the one before it; outline snapshots are not chapters. */
export function runFactCheck(snapshots: ChapterSnapshot[], now: () => number = () => performance.now()): FactCheckRun {
  const start = now();
  const chapters = snapshots.filter((s) => s.chapterNumber > 0).sort((x, y) => x.chapterNumber - y.chapterNumber);
  const results: FactCheckResult[] = [];
  for (let i = 1; i < chapters.length; i += 1) results.push(...comparePair(chapters[i - 1], chapters[i]));
  return { results, checkedChapterCount: chapters.length, ruleEngineTime: now() - start };
}

export type DebtLevel = 'critical' | 'warning' | 'normal';

export interface DebtEntry {
  id: string;
  name: string;
  description: string;
  status: string;
  plantedChapter: number;
  lastAdvancedChapter: number | null;
  chaptersSincePlanted: number;
  chaptersSinceAdvanced: number | null;
  debtLevel: DebtLevel;
}

export interface DebtSummary {
  entries: DebtEntry[];
  totalUnresolved: number;
  criticalCount: number;
  warningCount: number;
  debtScore: number;
  thresholds: { plantedStale: number; advancedStale: number; densityLimit: number };
}

export const DEBT_THRESHOLDS = { plantedStale: 5, advancedStale: 10, densityLimit: 5 };

/** The chapter the story has reached: the highest positive chapter number among the snapshots. */
export function currentChapterOf(snapshots: Array<Pick<ChapterSnapshot, 'chapterNumber'>>): number {
  return Math.max(1, ...snapshots.map((s) => s.chapterNumber).filter((n) => n > 0));
}

export function foreshadowingDebt(items: ForeshadowingItem[], current: number): DebtSummary {
  const entries = items
    .filter((i) => i.status !== 'resolved' && i.status !== 'abandoned')
    .map((i): DebtEntry => {
      const advanced = (i.advancedChapters ?? []).filter((n) => Number.isFinite(n));
      const last = advanced.length ? Math.max(...advanced) : null;
      const sincePlanted = current - i.plantedChapter;
      const sinceAdvanced = last === null ? null : current - last;
      const level: DebtLevel =
        i.status === 'planted' && sincePlanted >= DEBT_THRESHOLDS.plantedStale
          ? 'critical'
          : i.status === 'advanced' && sinceAdvanced !== null && sinceAdvanced >= DEBT_THRESHOLDS.advancedStale
            ? 'warning'
            : 'normal';
      return { id: i.id, name: i.name, description: i.description, status: i.status, plantedChapter: i.plantedChapter, lastAdvancedChapter: last, chaptersSincePlanted: sincePlanted, chaptersSinceAdvanced: sinceAdvanced, debtLevel: level };
    });
  const critical = entries.filter((e) => e.debtLevel === 'critical').length;
  const warning = entries.filter((e) => e.debtLevel === 'warning').length;
  const score = Math.max(0, 100 - 15 * critical - 5 * warning - 2 * Math.max(0, entries.length - DEBT_THRESHOLDS.densityLimit));
  return { entries, totalUnresolved: entries.length, criticalCount: critical, warningCount: warning, debtScore: score, thresholds: DEBT_THRESHOLDS };
}
