// "本节速记": a short reminder before a chapter is written of who appears in it (their current state),
// their profiles, the foreshadowing planned or open for it, and the story's current stage.
import { getFileStem } from '../lib/path-utils';
import { loadForeshadowingTracker, type ForeshadowingItem } from '../memory/foreshadowing';
import { readCharacterStatesDocument, readForeshadowingDocument, readProgressDocument } from '../memory/memory-pages';
import { foreshadowingRows, headingOf } from './outline-match';
import { segmentBlocks, trimOutlineToBudget, type OutlineIndex, type OutlineSegment } from './outline-index';

const PROFILE_LIMIT = 8000;
const FORESHADOWING_PLAN_LIMIT = 6000;

/** Names of characters mentioned in the reference text: cast lists and short list items. */
export function briefingNames(reference: string): string[] {
  const names: string[] = [];
  const add = (name: string) => {
    const n = name.trim();
    if (n.length >= 2 && !names.includes(n)) names.push(n);
  };
  for (const m of reference.matchAll(/(?:出场角色|参与角色|角色|人物)[：:]([^\n]*)/g)) m[1].split(/[、，,]/).forEach(add);
  for (const line of reference.split(/\r?\n/)) {
    const m = /^\s*[-*]\s+(.{2,10}?)(?=[（(\-—]|$)/.exec(line);
    if (m && !/^[\d①-⑳\s]+$/.test(m[1])) add(m[1]);
  }
  return names;
}

function profileNames(segment: OutlineSegment): string[] {
  const strip = (t: string) => t.replace(/^(?:角色|人物小传)[\s:：、\-—_]*/, '').trim();
  const names = [strip(getFileStem(segment.relativePath))];
  const fm = segment.frontmatter;
  const fmValue = (key: string) => {
    const v = fm?.[key];
    return Array.isArray(v) ? v.join(', ') : (v ?? '');
  };
  if (fmValue('title')) names.push(strip(fmValue('title')));
  if (fmValue('name')) names.push(fmValue('name').trim());
  const first = segment.content.split(/\r?\n/).map(headingOf).find(Boolean);
  if (first) {
    const h = first.text.replace(/^(?:人物小传|人物设定|角色设定)[\s:：、\-—_]*/, '').trim();
    if (h && h.length <= 24) names.push(h);
  }
  return names.filter((n) => n.length >= 2);
}

/** Foreshadowing names mentioned after 伏笔/铺垫/悬念 and a colon. */
function foreshadowingNames(reference: string): string[] {
  const out: string[] = [];
  for (const m of reference.matchAll(/(?:伏笔|铺垫|悬念)[：:]([^\n]*)/g)) {
    const name = m[1].trim();
    if (name && !out.includes(name)) out.push(name);
  }
  return out;
}

const STATUS_LABEL: Record<string, string> = { resolved: '已回收', advanced: '推进中', abandoned: '已放弃', planted: '已埋设' };
const IMPORTANCE_LABEL: Record<string, string> = { high: '高', medium: '中', low: '低' };

function trackerLine(item: ForeshadowingItem, n: number): string {
  let when = '';
  if (item.plantedChapter === n) when = '（本章埋设）';
  else if ((item.advancedChapters ?? []).includes(n)) when = '（本章推进）';
  else if (item.resolvedChapter === n) when = '（本章回收）';
  else if (item.expectedResolveChapter === n) when = '（预计本章回收）';
  const importance = item.importance ? `，重要度：${IMPORTANCE_LABEL[item.importance] ?? item.importance}` : '';
  return `- ${item.description} — 状态：${STATUS_LABEL[item.status] ?? '已埋设'}${when}${importance}`;
}

async function trackerItems(projectPath: string): Promise<ForeshadowingItem[]> {
  try {
    const tracker = await loadForeshadowingTracker(projectPath);
    if (tracker.items.length > 0) return tracker.items;
  } catch {
    // Falls through to the tracking document below.
  }
  try {
    const { store } = await readForeshadowingDocument(projectPath, { items: [], lastUpdated: '' }, []);
    return store.items;
  } catch {
    return [];
  }
}

export async function buildSectionBriefing(
  projectPath: string,
  task: string,
  chapterNumber: number | undefined,
  chapterOutline: string,
  index: () => Promise<OutlineIndex>,
): Promise<string> {
  if (!chapterNumber || chapterNumber <= 0) return '';
  const n = chapterNumber;
  const reference = [task, chapterOutline.trim()].join('\n');
  const names = briefingNames(reference);
  const sections: string[] = [];
  // The four readings are started together (each a round trip to the back end) and used in order.
  const reading = {
    states: readCharacterStatesDocument(projectPath).catch(() => null),
    index: index().then(
      (idx) => ({ idx }),
      () => null,
    ),
    items: trackerItems(projectPath),
    progress: readProgressDocument(projectPath).catch(() => null),
  };

  const states = await reading.states;
  const stateLines: string[] = [];
  for (const name of names) {
    const c = states?.characters.find((s) => s.characterName.includes(name) || name.includes(s.characterName));
    if (!c) continue;
    let line = `- **${c.characterName}** ${c.status || '正常'}`;
    if (c.currentLocation && c.currentLocation !== '未知') line += ` （${c.currentLocation}）`;
    if (c.publicImage) line += ` ——公众形象：${c.publicImage}`;
    if (!stateLines.includes(line)) stateLines.push(line);
  }
  if (stateLines.length) sections.push('### 出场角色状态', ...stateLines, '');

  const mentioned = foreshadowingNames(reference);
  const indexed = await reading.index;
  try {
    if (!indexed) throw new Error('no outline index');
    const { idx } = indexed;
    const profiles = idx.segments.filter((s) => s.kind === 'character' && profileNames(s).some((name) => reference.includes(name)));
    const profileText = trimOutlineToBudget(segmentBlocks(profiles).join('\n\n'), PROFILE_LIMIT);
    if (profileText.trim()) sections.push('### 相关人物小传', profileText, '');

    const planPieces: OutlineSegment[] = [];
    for (const s of idx.segments.filter((x) => x.kind === 'foreshadowing')) {
      const rows = foreshadowingRows(s.content, n, mentioned);
      const lines = s.content.split(/\r?\n/).filter((l) => {
        const t = l.replace(/\s+/g, '');
        const aboutChapter = /伏笔|埋设|推进|回收/.test(l) && t.includes(`第${n}章`);
        return !l.includes('|') && (aboutChapter || mentioned.some((m) => l.includes(m)));
      });
      const picked = [...new Set([...rows, ...lines.map((l) => l.trim())])];
      if (picked.length) planPieces.push({ ...s, content: picked.join('\n') });
    }
    const planText = trimOutlineToBudget(segmentBlocks(planPieces).join('\n\n'), FORESHADOWING_PLAN_LIMIT);
    if (planText.trim()) sections.push('### 相关伏笔规划', planText, '');
  } catch {
    // Without the outline index the briefing keeps its other parts.
  }

  const items = await reading.items;
  const itemLines = items
    .filter((item) => item.status !== 'abandoned')
    .filter((item) => {
      const description = item.description ?? '';
      const byName = !!description && mentioned.some((m) => description.includes(m) || m.includes(description.slice(0, 10)));
      const byCharacter = (item.relatedCharacters ?? []).some((c) => names.includes(c));
      const byChapter = item.plantedChapter === n || (item.advancedChapters ?? []).includes(n) || item.resolvedChapter === n || item.expectedResolveChapter === n;
      return byName || byCharacter || byChapter;
    })
    .map((item) => trackerLine(item, n));
  if (itemLines.length) sections.push('### 相关伏笔', ...itemLines, '');

  const progress = await reading.progress;
  const world: string[] = [];
  if (progress?.currentArc && progress.currentArc !== '尚未开始') world.push(`- 当前剧情阶段：${progress.currentArc}`);
  if (progress?.relationshipStatus) world.push(`- 当前关系状态：${progress.relationshipStatus}`);
  if (world.length) sections.push('### 世界观约束', ...world, '');

  return sections.length ? ['## 本节速记', '', ...sections].join('\n') : '';
}
