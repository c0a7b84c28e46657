// Entity pages under wiki/entities: one page per character, location, organisation and item of a
// snapshot's story graph, merged into what the writer already has there, and the field blocks an
// ingest's patch adds to those pages. Names come from model output, so every page path is checked
// to stay inside the entities folder; a refused name is logged and skipped.
import { normalizePath } from '../lib/path-utils';
import { createDirectory, fileExists, readFile, writeFileAtomic } from '../project/fs';
import { entityPagePath, foldCharacterAliases, isValidEntityName, RELATION_LABELS, snapshotGraphEdges, snapshotGraphNodes, type GraphNode } from './graph';
import type { PatchEntry } from './ingest-output';
import { mergeListFields, setFrontField } from './list-fields';
import { snapshotKey, type ChapterSnapshot } from './snapshot';

const ENTITY_TYPES = new Set(['character', 'location', 'organization', 'item']);

export const today = (): string => new Date().toISOString().slice(0, 10);

const quoted = (v: string) => JSON.stringify(v);

function wikiLinks(text: string): string[] {
  return [...text.matchAll(/\[\[([^\]|]+)(?:\|[^\]]*)?\]\]/g)].map((m) => m[1].trim());
}

export function entityPageText(
  node: GraphNode,
  s: ChapterSnapshot,
  aliases: string[],
  related: string[],
  relations: Array<{ other: string; relation: string }>,
  date: string,
): string {
  const lines = [
    '---',
    'type: entity',
    `title: ${quoted(node.label)}`,
    `created: ${date}`,
    `updated: ${date}`,
    `tags: [${node.type}]`,
    `aliases: [${aliases.map(quoted).join(', ')}]`,
    `related: [${related.join(', ')}]`,
    `snapshot_id: ${quoted(s.snapshotId ?? '')}`,
    `source_type: ${quoted(s.sourceType ?? 'chapter')}`,
    `source_sequence: ${s.sourceSequence ?? Math.abs(s.chapterNumber)}`,
    `source_revision: ${s.revision ?? 1}`,
    `is_historical: ${s.isHistorical === true}`,
    `sources: [${quoted(`${snapshotKey(s.chapterNumber)}.snapshot.json`)}]`,
    '---',
    '',
    `# ${node.label}`,
    '',
    ...relations.map((r) => `- [[${r.other}]] — ${RELATION_LABELS[r.relation] ?? r.relation}`),
  ];
  return `${lines.join('\n')}\n`;
}

/** The existing page keeps its text; lists merge, links it lacks are appended, identity is renewed. */
export function mergeEntityPage(existing: string, incoming: string, s: ChapterSnapshot, date: string): string {
  let out = mergeListFields(existing, incoming, ['tags', 'related', 'sources']);
  out = setFrontField(out, 'updated', date);
  const have = new Set(wikiLinks(out));
  const missing = [...new Set(wikiLinks(incoming))].filter((l) => !have.has(l));
  if (missing.length) out = `${out.replace(/\n*$/, '')}\n\n${missing.map((l) => `- [[${l}]]`).join('\n')}\n`;
  out = setFrontField(out, 'snapshot_id', quoted(s.snapshotId ?? ''));
  out = setFrontField(out, 'source_type', quoted(s.sourceType ?? 'chapter'));
  out = setFrontField(out, 'source_sequence', String(s.sourceSequence ?? Math.abs(s.chapterNumber)));
  out = setFrontField(out, 'source_revision', String(s.revision ?? 1));
  out = setFrontField(out, 'is_historical', String(s.isHistorical === true));
  return out;
}

export async function writeEntityPagesFromSnapshot(projectPath: string, snapshot: ChapterSnapshot): Promise<string[]> {
  const project = normalizePath(projectPath);
  const s = foldCharacterAliases(snapshot);
  const kept = snapshotGraphNodes(s).filter((n) => ENTITY_TYPES.has(n.type) && isValidEntityName(n.label));
  if (!kept.length) return [];
  const byId = new Map(kept.map((n) => [n.id, n]));
  const edges = snapshotGraphEdges(s).filter((e) => byId.has(e.source) && byId.has(e.target) && e.source !== e.target);
  await createDirectory(`${project}/wiki/entities`);
  const date = today();
  const written: string[] = [];
  for (const node of kept) {
    const path = entityPagePath(project, node.label);
    if (!path) {
      console.warn(`[graph-adapter] Refused entity page name for node ${node.id}`);
      continue;
    }
    const touching = edges.filter((e) => e.source === node.id || e.target === node.id);
    const others = touching.map((e) => byId.get(e.source === node.id ? e.target : e.source)!.label);
    const relations = touching.map((e, i) => ({ other: others[i], relation: e.relation }));
    const aliases = node.type === 'character' ? (s.characterAliases?.[node.label] ?? []).filter((a) => a !== node.label) : [];
    const page = entityPageText(node, s, aliases, [...new Set(others)], relations, date);
    try {
      const text = (await fileExists(path)) ? mergeEntityPage(await readFile(path), page, s, date) : page;
      await writeFileAtomic(path, text);
      written.push(path);
    } catch (err) {
      console.error(`[graph-adapter] Failed to write entity page for node ${node.id}:`, err instanceof Error ? err.message : err);
    }
  }
  return written;
}

// --- patch-field pages -----------------------------------------------------------------------------

export const FIELD_LABELS: Record<string, string> = {
  name: '名称', appearanceChapters: '出场章节', currentState: '当前状态',
  relationshipSummary: '关系变化', aliases: '别名', cognition: '角色认知',
  latestChangeSource: '最新来源', relatedChapters: '相关章节', keyEvents: '关键事件',
  stateChanges: '状态变化', chapterNumber: '章节编号', title: '标题',
  summary: '摘要', keyPlots: '关键情节', endingHook: '结尾钩子',
  endingState: '结尾状态', volume: '分卷', chapterGoal: '章节目标',
  outlineNodeIds: '大纲节点', canonStatus: '正史状态', sourceQuotes: '来源引用',
  createdAt: '创建时间', updatedAt: '更新时间', participants: '参与者',
  locations: '出场地点', organizations: '出场组织', result: '结果',
  impacts: '影响', status: '状态', evidence: '证据',
  content: '内容', relation: '关系', rule: '规则',
  sourceChapter: '来源章节', constraintStrength: '约束强度', timePoint: '时间点',
  identity: '身份', faction: '阵营', goals: '目标',
  arcChange: '弧光变化', region: '区域', type: '类型',
  controller: '控制者', hiddenInfo: '隐藏信息', leader: '领导者',
  members: '成员', resources: '资源', holder: '当前持有者',
  previousHolders: '前持有者', abilities: '能力', limitations: '限制',
  origin: '来源', cause: '起因', process: '过程',
  relatedForeshadowing: '关联伏笔', relatedConflicts: '关联冲突', followUpItems: '后续事项',
};

const DETAIL_FIELDS = new Set([
  'identity', 'faction', 'goals', 'arcChange', 'region', 'type', 'controller', 'hiddenInfo', 'leader', 'members',
  'resources', 'holder', 'previousHolders', 'abilities', 'limitations', 'origin', 'cause', 'process',
  'relatedForeshadowing', 'relatedConflicts', 'followUpItems',
]);

// A field whose value is a record (a character's cognition: what they know and do not know) is
// written for the writer to read, its parts labelled in Chinese, never as JSON.
const PART_LABELS: Record<string, string> = { knows: '知道', doesNotKnow: '不知道', subject: '主体', content: '内容', character: '角色' };

function recordText(o: Record<string, unknown>): string {
  return Object.entries(o)
    .flatMap(([k, v]) => {
      const text = partText(v);
      return text ? [`${PART_LABELS[k] ?? FIELD_LABELS[k] ?? k}：${text}`] : [];
    })
    .join('；');
}

function partText(v: unknown): string {
  if (v === null || v === undefined) return '';
  if (Array.isArray(v)) return v.map(partText).filter(Boolean).join('、');
  if (typeof v === 'object') return recordText(v as Record<string, unknown>);
  return String(v).trim();
}

function fieldValue(v: unknown): string | null {
  if (v === null || v === undefined) return null;
  if (Array.isArray(v)) {
    if (!v.length) return null;
    const items = v.map((x) => (x !== null && typeof x === 'object' ? partText(x) : String(x))).filter((x) => x.trim());
    return items.length ? items.join(', ') : null;
  }
  if (typeof v === 'object') return recordText(v as Record<string, unknown>) || null;
  const t = String(v);
  return t.trim() ? t : null;
}

export function patchFieldsBlock(fields: Record<string, unknown>): string {
  const simple: string[] = [];
  const details: string[] = [];
  for (const [key, raw] of Object.entries(fields)) {
    const value = fieldValue(raw);
    if (value === null) continue;
    const label = FIELD_LABELS[key] ?? key;
    if (DETAIL_FIELDS.has(key)) details.push(`## ${label}`, '', value, '');
    else simple.push(`- **${label}**: ${value}`);
  }
  return ['## 章节信息', '', ...simple, ...(simple.length ? [''] : []), ...details].join('\n').replace(/\n*$/, '\n');
}

function newPatchPage(entry: PatchEntry, block: string, date: string): string {
  const aliases = Array.isArray(entry.fields.aliases) ? entry.fields.aliases.filter((a): a is string => typeof a === 'string') : [];
  return [
    '---',
    'type: entity',
    `title: ${quoted(entry.title)}`,
    `created: ${date}`,
    `updated: ${date}`,
    `tags: [${entry.entryType}]`,
    `aliases: [${aliases.map(quoted).join(', ')}]`,
    'related: []',
    'sources: []',
    '---',
    '',
    `# ${entry.title}`,
    '',
    block,
  ].join('\n');
}

export async function writePatchFieldPages(projectPath: string, patch: { entries?: PatchEntry[] } | null): Promise<string[]> {
  const project = normalizePath(projectPath);
  const entries = Array.isArray(patch?.entries) ? patch!.entries : [];
  const date = today();
  const written: string[] = [];
  let folderReady = false;
  for (const entry of entries) {
    if (!entry || !ENTITY_TYPES.has(entry.entryType) || typeof entry.title !== 'string' || !isValidEntityName(entry.title)) continue;
    const name = String(entry.entryId ?? '').replace(/^[^:]*:/, '');
    const path = isValidEntityName(name) ? entityPagePath(project, name) : null;
    if (!path) {
      console.warn(`[graph-adapter] Refused entity page name for entry ${entry.entryId}`);
      continue;
    }
    try {
      if (!folderReady) {
        await createDirectory(`${project}/wiki/entities`);
        folderReady = true;
      }
      const block = patchFieldsBlock(entry.fields && typeof entry.fields === 'object' ? entry.fields : {});
      let text: string;
      if (await fileExists(path)) {
        const old = setFrontField(await readFile(path), 'updated', date);
        text = `${old.replace(/\n*$/, '')}\n\n${block}`;
      } else text = newPatchPage(entry, block, date);
      await writeFileAtomic(path, text);
      written.push(path);
    } catch (err) {
      console.error(`[graph-adapter] Failed to write patch fields for entry ${entry.entryId}:`, err instanceof Error ? err.message : err);
    }
  }
  return written;
}
