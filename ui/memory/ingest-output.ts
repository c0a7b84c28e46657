// The record one chapter ingest leaves beside its snapshot: the chapter's wiki fields, a merge
// patch per entity, event, thread and rule, the graph it implies, and two index texts.
import { normalizePath } from '../lib/path-utils';
import { createDirectory, writeFileAtomic } from '../project/fs';
import { classifyNodeId, foldCharacterAliases, snapshotGraphEdges, snapshotGraphNodes, type GraphEdge, type GraphNode } from './graph';
import type { ChapterSnapshot } from './snapshot';

export interface EvidenceRef {
  chapterNumber: number;
  snapshotId: string;
}

export interface PatchEntry {
  entryId: string;
  entryType: string;
  title: string;
  mergeStrategy: 'merge-by-entry-id';
  fields: Record<string, unknown>;
  sources: EvidenceRef[];
}

export interface IngestOutputRecord {
  snapshotWikiFields: Record<string, unknown>;
  wikiUpdatePatch: { sharedWiki: true; entries: PatchEntry[] };
  graphDerivation: { nodes: Array<GraphNode & { source: EvidenceRef }>; edges: Array<GraphEdge & { sourceRef: EvidenceRef }> };
  searchIndexText: { documentId: string; title: string; sections: Array<{ name: string; content: string; weight: number }> };
  vectorIndexText: { documentId: string; chunks: Array<{ kind: string; text: string; metadata: { chapterNumber: number; snapshotId: string } }> };
}

const STEM_PREFIX = /^(?:新增伏笔|新增|推进伏笔|推进|回收伏笔|回收)[：:]?/;
export const changeStem = (change: string) => change.replace(STEM_PREFIX, '').trim();

function stateAfter(changes: string[], names: string[]): string {
  for (const c of changes) {
    for (const n of names) {
      if (c.startsWith(`${n}：`) || c.startsWith(`${n}:`)) return c.slice(n.length + 1);
    }
  }
  return '';
}

export function buildIngestOutput(snapshot: ChapterSnapshot, options: { title?: string; now?: string } = {}): IngestOutputRecord {
  const s = foldCharacterAliases(snapshot);
  const n = s.chapterNumber;
  const title = options.title ?? `第${n}章`;
  const now = options.now ?? new Date().toISOString();
  const ref: EvidenceRef = { chapterNumber: n, snapshotId: s.chapterId };
  const entry = (entryId: string, entryType: string, entryTitle: string, fields: Record<string, unknown>): PatchEntry => ({
    entryId,
    entryType,
    title: entryTitle,
    mergeStrategy: 'merge-by-entry-id',
    fields,
    sources: [ref],
  });
  const snapshotWikiFields = {
    chapterNumber: n,
    title,
    volume: '',
    chapterGoal: '',
    summary: s.summary,
    keyPlots: s.events,
    endingState: '',
    endingHook: s.endingHook,
    outlineNodeIds: [],
    canonStatus: 'confirmed',
    sourceQuotes: [],
    createdAt: now,
    updatedAt: now,
  };
  const entries: PatchEntry[] = [entry(`chapter:${n}`, 'chapter', title, snapshotWikiFields)];
  for (const name of s.characters) {
    const aliases = s.characterAliases?.[name] ?? [];
    const group = [name, ...aliases];
    const fields: Record<string, unknown> = { name };
    if (aliases.length) fields.aliases = aliases;
    fields.appearanceChapters = [n];
    fields.currentState = stateAfter(s.characterStateChanges, group);
    fields.relationshipSummary = s.relationshipChanges.filter((r) => group.some((g) => r.includes(g)));
    const knows: string[] = [];
    const doesNotKnow: string[] = [];
    for (const k of s.knowledgeChanges) {
      for (const g of group) {
        if (k.startsWith(`${g}不知道`)) {
          doesNotKnow.push(k.slice(g.length + 3));
          break;
        }
        if (k.startsWith(`${g}知道`)) {
          knows.push(k.slice(g.length + 2));
          break;
        }
      }
    }
    fields.cognition = { knows, doesNotKnow };
    fields.latestChangeSource = s.chapterId;
    entries.push(entry(`character:${name}`, 'character', name, { ...fields, ...(s.characterDetails?.[name] ?? {}) }));
  }
  for (const name of s.locations) {
    entries.push(
      entry(`location:${name}`, 'location', name, {
        name,
        relatedChapters: [n],
        keyEvents: s.events,
        stateChanges: s.timelineEvents.filter((t) => t.includes(name)),
        latestChangeSource: s.chapterId,
        ...(s.locationDetails?.[name] ?? {}),
      }),
    );
  }
  for (const name of s.organizations) {
    entries.push(
      entry(`organization:${name}`, 'organization', name, {
        name,
        relatedChapters: [n],
        relationshipSummary: s.relationshipChanges.filter((r) => r.includes(name)),
        currentState: stateAfter(s.characterStateChanges, [name]),
        latestChangeSource: s.chapterId,
        ...(s.organizationDetails?.[name] ?? {}),
      }),
    );
  }
  for (const name of s.items) {
    entries.push(
      entry(`item:${name}`, 'item', name, {
        name,
        relatedChapters: [n],
        relatedEvents: s.events,
        stateChanges: s.timelineEvents.filter((t) => t.includes(name)),
        latestChangeSource: s.chapterId,
        ...(s.itemDetails?.[name] ?? {}),
      }),
    );
  }
  for (const ev of s.events) {
    entries.push(
      entry(`event:${ev}`, 'event', ev, {
        name: ev,
        chapterNumber: n,
        participants: s.characters,
        locations: s.locations,
        organizations: s.organizations,
        result: s.summary,
        impacts: s.characterStateChanges,
        ...(s.eventDetails?.[ev] ?? {}),
      }),
    );
  }
  for (const change of s.foreshadowingChanges) {
    const stem = changeStem(change);
    const status = change.includes('回收') ? 'resolved' : change.includes('推进') ? 'advanced' : 'created';
    entries.push(entry(`foreshadowing:${stem}`, 'foreshadowing', stem, { status, relatedChapters: [n], evidence: change, characterVisibleInfo: s.knowledgeChanges }));
  }
  for (const change of s.knowledgeChanges) {
    const stem = changeStem(change);
    const at = change.indexOf('知道');
    const cognition = at >= 0 ? { subject: change.slice(0, at), content: change.slice(at + 2) } : { content: change };
    entries.push(entry(`secret:${stem}`, 'secret', stem, { content: change, cognition, currentCanonStatus: 'confirmed' }));
  }
  for (const c of s.conflicts) {
    entries.push(entry(`conflict:${c}`, 'conflict', c, { name: c, chapterNumber: n, participants: s.characters, relatedEvents: s.events, latestChangeSource: s.chapterId }));
  }
  for (const t of s.timelineEvents) {
    const colon = /[：:]/.exec(t);
    entries.push(entry(`timeline:${t}`, 'timeline', t, { timePoint: colon ? t.slice(0, colon.index) : t, chapterNumber: n, eventSummary: t, participants: s.characters, locations: s.locations }));
  }
  for (const f of s.newCanonFacts) {
    entries.push(entry(`canon-rule:${f}`, 'canon-rule', f, { rule: f, sourceChapter: n, evidence: f, constraintStrength: 'confirmed' }));
  }

  const nodes: Array<GraphNode & { source: EvidenceRef }> = [];
  const place = (node: GraphNode) => {
    const at = nodes.findIndex((x) => x.id === node.id);
    const withRef = { ...node, source: ref };
    if (at >= 0) nodes[at] = withRef;
    else nodes.push(withRef);
  };
  snapshotGraphNodes(s).forEach(place);
  for (const line of s.graphNodes) {
    const id = line.trim();
    if (!id) continue;
    const colon = id.indexOf(':');
    place({ id, label: colon >= 0 ? id.slice(colon + 1) : id, type: classifyNodeId(id) });
  }
  const edges = snapshotGraphEdges(s).map((e) => ({ ...e, sourceRef: ref }));

  const lines = (list: string[]) => list.join('\n');
  const sections = [
    { name: '摘要', content: s.summary, weight: 3 },
    { name: '人物', content: lines(s.characters), weight: 2 },
    { name: '地点', content: lines(s.locations), weight: 2 },
    { name: '组织', content: lines(s.organizations), weight: 2 },
    { name: '物品', content: lines(s.items), weight: 2 },
    { name: '事件', content: lines(s.events), weight: 3 },
    { name: '人物状态', content: lines(s.characterStateChanges), weight: 3 },
    { name: '角色认知', content: lines(s.knowledgeChanges), weight: 3 },
    { name: '伏笔', content: lines(s.foreshadowingChanges), weight: 3 },
    { name: '冲突', content: lines(s.conflicts), weight: 3 },
    { name: '时间线', content: lines(s.timelineEvents), weight: 3 },
    { name: '正史规则', content: lines(s.newCanonFacts), weight: 3 },
    { name: '结尾钩子', content: s.endingHook, weight: 2 },
  ].filter((x) => x.content.trim());

  const metadata = { chapterNumber: n, snapshotId: s.chapterId };
  const chunkTexts: Array<[string, string[]]> = [
    ['summary', [s.summary]],
    ['character', s.characterStateChanges],
    ['event', s.events],
    ['foreshadowing', s.foreshadowingChanges],
    ['conflict', s.conflicts],
    ['canon', s.newCanonFacts],
    ['timeline', s.timelineEvents],
  ];
  const chunks = chunkTexts.flatMap(([kind, texts]) => texts.filter((t) => t.trim()).map((text) => ({ kind, text, metadata })));

  return {
    snapshotWikiFields,
    wikiUpdatePatch: { sharedWiki: true, entries },
    graphDerivation: { nodes, edges },
    searchIndexText: { documentId: `chapter:${n}`, title, sections },
    vectorIndexText: { documentId: `chapter:${n}`, chunks },
  };
}

export const ingestOutputFolder = (projectPath: string) => `${normalizePath(projectPath)}/.novel/chapter-ingest-output`;

export function ingestOutputStem(n: number): string {
  return String(n).padStart(3, '0');
}

export async function writeIngestOutput(projectPath: string, snapshot: ChapterSnapshot, options: { title?: string; now?: string } = {}): Promise<IngestOutputRecord> {
  const record = buildIngestOutput(snapshot, options);
  const folder = ingestOutputFolder(projectPath);
  const stem = ingestOutputStem(snapshot.chapterNumber);
  await createDirectory(folder);
  await writeFileAtomic(`${folder}/${stem}.output.json`, JSON.stringify(record, null, 2));
  await writeFileAtomic(`${folder}/${stem}.wiki-patch.json`, JSON.stringify(record.wikiUpdatePatch, null, 2));
  await writeFileAtomic(`${folder}/${stem}.search-index.json`, JSON.stringify(record.searchIndexText, null, 2));
  await writeFileAtomic(`${folder}/${stem}.vector-index.json`, JSON.stringify(record.vectorIndexText, null, 2));
  return record;
}
