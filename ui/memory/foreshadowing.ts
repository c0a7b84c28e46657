// The foreshadowing tracker: items planted in one chapter, advanced in later ones and resolved,
// fed from each snapshot's change lines.
import { createDirectory } from '../project/fs';
import { loadStoreFile, salvageJsonRecords, saveStoreFile } from '../project/keep-aside';
import type { ChapterSnapshot } from './snapshot';

export type ForeshadowingStatus = 'planted' | 'advanced' | 'resolved' | 'abandoned';

export interface ForeshadowingItem {
  id: string;
  name: string;
  description: string;
  status: ForeshadowingStatus;
  plantedChapter: number;
  advancedChapters: number[];
  resolvedChapter?: number;
  expectedResolveChapter?: number;
  importance?: 'high' | 'medium' | 'low';
  relatedCharacters: string[];
  relatedEvents: string[];
  notes: string;
}

export interface ForeshadowingTracker {
  items: ForeshadowingItem[];
  lastUpdated: string;
}

export const isActive = (item: ForeshadowingItem) => item.status === 'planted' || item.status === 'advanced';

const trackerPath = (projectPath: string) => `${projectPath}/.novel/foreshadowing-tracker.json`;

export async function loadForeshadowingTracker(projectPath: string): Promise<ForeshadowingTracker> {
  // Missing: an empty tracker. Damaged: kept aside, the items that still parse stay.
  const loaded = await loadStoreFile<ForeshadowingTracker>(trackerPath(projectPath), {
    empty: () => ({ items: [], lastUpdated: new Date().toISOString() }),
    parse: (raw) => {
      const v = raw as { items?: unknown; lastUpdated?: unknown } | null;
      return v && Array.isArray(v.items) ? { items: v.items, lastUpdated: String(v.lastUpdated ?? new Date().toISOString()) } : null;
    },
    salvage: (text) => ({ items: salvageJsonRecords(text, 'items') as ForeshadowingTracker['items'], lastUpdated: new Date().toISOString() }),
    count: (t) => t.items.length,
  });
  return loaded.value;
}

export async function saveForeshadowingTracker(projectPath: string, tracker: ForeshadowingTracker): Promise<void> {
  await createDirectory(`${projectPath}/.novel`).catch(() => undefined);
  await saveStoreFile(trackerPath(projectPath), JSON.stringify(tracker, null, 2));
}

// Issued ids never repeat or go down while the program runs, even across trackers.
let idCounter = 0;

export function nextForeshadowingId(tracker: ForeshadowingTracker): string {
  let highest = 0;
  for (const item of tracker.items) {
    const m = /^F(\d+)$/.exec(item.id);
    if (m) highest = Math.max(highest, Number(m[1]));
  }
  if (idCounter <= highest) idCounter = highest + 1;
  const id = `F${String(idCounter).padStart(3, '0')}`;
  idCounter++;
  return id;
}

export type ChangeKind = 'plant' | 'advance' | 'resolve';

const KIND_PREFIX = /^(新增|推进|回收)(?:伏笔)?[：:\s-]*/;
const NAME_PREFIX = /^(?:新增伏笔|推进伏笔|回收伏笔|新增|推进|回收)[：:\s-]*/;
const SPLIT_WORDS = ['为何', '并非', '不仅是', '存在', '成为', '将成', '将', '会', '正在', '开始', '继续', '揭示', '预示', '说明', '意味着', '指向', '却能', '不承认'];
const SPLIT_WORDS_RE = new RegExp(SPLIT_WORDS.join('|'));

export function parseForeshadowingChange(line: string): { kind: ChangeKind; name: string; description: string } | null {
  const trimmed = line.trim();
  const m = KIND_PREFIX.exec(trimmed);
  const kind: ChangeKind = !m ? 'advance' : m[1] === '新增' ? 'plant' : m[1] === '推进' ? 'advance' : 'resolve';
  const rest = trimmed.replace(NAME_PREFIX, '').trim();
  if (!rest) return null;
  let name: string;
  let description: string;
  const quoted = /[“"']([^“”"']{1,24})[”"']/.exec(rest);
  if (quoted) {
    name = quoted[1].slice(0, 18);
    description = (rest.slice(0, quoted.index) + rest.slice(quoted.index + quoted[0].length)).replace(/^[，。；：:、\-\s]+/, '') || trimmed;
  } else {
    const byWords = rest.split(SPLIT_WORDS_RE).filter((p) => p.trim());
    const byPunct = rest.split(/[，。；：:？！]/).filter((p) => p.trim());
    const parts = byWords.length >= 2 ? byWords : byPunct.length >= 2 ? byPunct : null;
    name = (parts ? parts[0] : rest).trim().slice(0, 18);
    description = rest;
  }
  name = name.trim();
  return name ? { kind, name, description } : null;
}

export function findForeshadowingItem(items: ForeshadowingItem[], name: string): ForeshadowingItem | undefined {
  const n = name.trim();
  const exact = items.find((i) => i.name === n);
  if (exact || n.length < 6) return exact;
  return items.find((i) => {
    const own = i.name.trim();
    return own.length >= 6 && (own.startsWith(n) || n.startsWith(own));
  });
}

export function applyForeshadowingChangesToStore(tracker: ForeshadowingTracker, snapshot: ChapterSnapshot): ForeshadowingTracker {
  const chapter = snapshot.chapterNumber;
  for (const line of snapshot.foreshadowingChanges) {
    const change = parseForeshadowingChange(line);
    if (!change) continue;
    const existing = findForeshadowingItem(tracker.items, change.name);
    const longer = (item: ForeshadowingItem) => {
      if (change.description.length > (item.description ?? '').length) item.description = change.description;
    };
    if (change.kind === 'resolve') {
      if (existing) {
        existing.status = 'resolved';
        existing.resolvedChapter = chapter;
        longer(existing);
      } else {
        tracker.items.push({ ...newItem(tracker, change.name, change.description, chapter), status: 'resolved', resolvedChapter: chapter });
      }
      continue;
    }
    if (existing) {
      if (isActive(existing)) existing.status = 'advanced';
      if (!existing.advancedChapters.includes(chapter)) existing.advancedChapters.push(chapter);
      longer(existing);
    } else if (change.kind === 'plant') {
      tracker.items.push(newItem(tracker, change.name, change.description, chapter));
    }
  }
  tracker.lastUpdated = new Date().toISOString();
  return tracker;
}

function newItem(tracker: ForeshadowingTracker, name: string, description: string, chapter: number): ForeshadowingItem {
  return { id: nextForeshadowingId(tracker), name, description, status: 'planted', plantedChapter: chapter, advancedChapters: [], relatedCharacters: [], relatedEvents: [], notes: '' };
}

export interface ForeshadowingOverview {
  total: number;
  active: number;
  resolved: number;
  abandoned: number;
  planted: number;
  advanced: number;
  avgPerChapter: number;
}

export function foreshadowingOverview(tracker: ForeshadowingTracker): ForeshadowingOverview {
  const count = (s: ForeshadowingStatus) => tracker.items.filter((i) => i.status === s).length;
  const chapters = new Set(tracker.items.map((i) => i.plantedChapter).filter((n) => n > 0));
  const total = tracker.items.length;
  return {
    total,
    active: tracker.items.filter(isActive).length,
    resolved: count('resolved'),
    abandoned: count('abandoned'),
    planted: count('planted'),
    advanced: count('advanced'),
    avgPerChapter: chapters.size ? Math.round((total / chapters.size) * 10) / 10 : 0,
  };
}
