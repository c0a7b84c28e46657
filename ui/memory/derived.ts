// The derived stores a snapshot feeds directly: who knows what, each character's latest state, and
// the timeline. Each can be rebuilt from the snapshots alone.
import { createDirectory, readFile, writeFileAtomic } from '../project/fs';
import { loadStoreFile, salvageJsonRecords, saveStoreFile } from '../project/keep-aside';
import type { ChapterSnapshot } from './snapshot';

export interface CharacterCognition {
  character: string;
  knows: string[];
  doesNotKnow: string[];
}

export interface CognitionState {
  characters: CharacterCognition[];
  readerKnows: string[];
  lastUpdatedChapter: number;
}

export interface CharacterStateChange {
  chapter: number;
  change: string;
  timestamp: string;
}

export interface CharacterState {
  characterName: string;
  currentLocation: string;
  status: string;
  equipment: string[];
  abilities: string[];
  relationships: Record<string, string>;
  lastUpdatedChapter: number;
  lastUpdatedAt: string;
  publicImage?: string;
  pendingForeshadowing?: string[];
  stateChangeHistory?: CharacterStateChange[];
}

export interface CharacterStateStore {
  characters: CharacterState[];
  lastUpdated: string;
}

export interface TimelineEntry {
  chapterNumber: number;
  event: string;
}

export interface TimelineStore {
  version: 1;
  entries: TimelineEntry[];
  serial: number;
  updatedAt: string;
}

const novel = (projectPath: string) => `${projectPath}/.novel`;
const cognitionPath = (p: string) => `${novel(p)}/cognition-state.json`;
const statesPath = (p: string) => `${novel(p)}/character-states.json`;
const timelinePath = (p: string) => `${novel(p)}/timeline.json`;

export const emptyCognition = (): CognitionState => ({ characters: [], readerKnows: [], lastUpdatedChapter: 0 });
export const emptyCharacterStates = (): CharacterStateStore => ({ characters: [], lastUpdated: new Date().toISOString() });
export const emptyTimeline = (): TimelineStore => ({ version: 1, entries: [], serial: 0, updatedAt: '' });

async function ensureNovel(projectPath: string): Promise<void> {
  await createDirectory(novel(projectPath)).catch(() => undefined);
}

// --- cognition -----------------------------------------------------------------------------------

export async function loadCognitionState(projectPath: string): Promise<CognitionState | null> {
  try {
    const v = JSON.parse(await readFile(cognitionPath(projectPath)));
    if (!v || !Array.isArray(v.characters)) return null;
    return { characters: v.characters, readerKnows: Array.isArray(v.readerKnows) ? v.readerKnows : [], lastUpdatedChapter: Number(v.lastUpdatedChapter) || 0 };
  } catch {
    return null;
  }
}

export async function saveCognitionState(projectPath: string, state: CognitionState): Promise<void> {
  await ensureNovel(projectPath);
  await writeFileAtomic(cognitionPath(projectPath), JSON.stringify(state, null, 2));
}

const addOnce = (list: string[], v: string) => {
  if (!list.includes(v)) list.push(v);
};

export function applyKnowledgeChanges(state: CognitionState, snapshot: ChapterSnapshot): CognitionState {
  const out: CognitionState = {
    characters: state.characters.map((c) => ({ character: c.character, knows: [...c.knows], doesNotKnow: [...c.doesNotKnow] })),
    readerKnows: [...state.readerKnows],
    lastUpdatedChapter: Math.max(state.lastUpdatedChapter, snapshot.chapterNumber),
  };
  const who = (name: string) => {
    let c = out.characters.find((x) => x.character === name);
    if (!c) {
      c = { character: name, knows: [], doesNotKnow: [] };
      out.characters.push(c);
    }
    return c;
  };
  const learns = (name: string, object: string) => {
    const c = who(name);
    addOnce(c.knows, object);
    c.doesNotKnow = c.doesNotKnow.filter((x) => x !== object);
  };
  for (const raw of snapshot.knowledgeChanges) {
    const change = raw.trim();
    if (!change) continue;
    let m = /^(.+?)不知道(.+)$/.exec(change);
    if (m) {
      addOnce(who(m[1]).doesNotKnow, m[2]);
      continue;
    }
    m = /^读者知道了?(.+)$/.exec(change);
    if (m) {
      addOnce(out.readerKnows, m[1]);
      continue;
    }
    m = /^(.+?)知道了?(.+)$/.exec(change);
    if (m) {
      learns(m[1], m[2]);
      continue;
    }
    m = /^(.+?)得知了?(.+)$/.exec(change) ?? /^(.+?)察觉到?(.+)$/.exec(change) ?? /^(.+?)意识到(.+)$/.exec(change);
    if (m) learns(m[1], m[2]);
  }
  return out;
}

export function formatCognitionState(state: CognitionState | null): string {
  if (!state) return '';
  const lines: string[] = [];
  for (const c of state.characters) {
    if (c.knows.length) lines.push(`${c.character}知道：${c.knows.join('、')}`);
    if (c.doesNotKnow.length) lines.push(`${c.character}不知道：${c.doesNotKnow.join('、')}`);
  }
  if (state.readerKnows.length) lines.push(`读者知道：${state.readerKnows.join('、')}`);
  return lines.join('\n');
}

// --- character states ------------------------------------------------------------------------------

export async function loadCharacterStates(projectPath: string): Promise<CharacterStateStore> {
  // Missing: an empty store. Damaged: kept aside, the characters that still parse stay.
  const loaded = await loadStoreFile<CharacterStateStore>(statesPath(projectPath), {
    empty: emptyCharacterStates,
    parse: (v) => {
      const o = v as { characters?: unknown; lastUpdated?: unknown } | null;
      return o && Array.isArray(o.characters) ? { characters: o.characters, lastUpdated: String(o.lastUpdated ?? '') } : null;
    },
    salvage: (text) => ({ characters: salvageJsonRecords(text, 'characters') as CharacterStateStore['characters'], lastUpdated: '' }),
    count: (s) => s.characters.length,
  });
  return loaded.value;
}

export async function saveCharacterStates(projectPath: string, store: CharacterStateStore): Promise<void> {
  await ensureNovel(projectPath);
  await saveStoreFile(statesPath(projectPath), JSON.stringify(store, null, 2));
}

export function applyCharacterStateChanges(store: CharacterStateStore, snapshot: ChapterSnapshot): CharacterStateStore {
  const now = new Date().toISOString();
  const characters = store.characters.map((c) => ({ ...c }));
  for (const change of snapshot.characterStateChanges) {
    const half = change.indexOf(':');
    const at = half >= 0 ? half : change.indexOf('：');
    if (at > 0) {
      const name = change.slice(0, at).trim();
      const status = change.slice(at + 1).trim();
      const c = characters.find((x) => x.characterName === name);
      if (c) Object.assign(c, { status, lastUpdatedChapter: snapshot.chapterNumber, lastUpdatedAt: now });
      else characters.push({ characterName: name, currentLocation: '', status, equipment: [], abilities: [], relationships: {}, lastUpdatedChapter: snapshot.chapterNumber, lastUpdatedAt: now });
    } else if (at < 0) {
      const c = characters.find((x) => x.characterName && change.includes(x.characterName));
      if (c) Object.assign(c, { status: change, lastUpdatedChapter: snapshot.chapterNumber, lastUpdatedAt: now });
    }
  }
  return { characters, lastUpdated: now };
}

export function formatCharacterStates(store: CharacterStateStore): string {
  return store.characters
    .map(
      (c) =>
        `- ${c.characterName}：位于${c.currentLocation}，状态：${c.status}，装备：${c.equipment.length ? c.equipment.join('、') : '无'}，能力：${c.abilities.length ? c.abilities.join('、') : '无'}`,
    )
    .join('\n');
}

// --- timeline --------------------------------------------------------------------------------------

export async function loadTimeline(projectPath: string): Promise<TimelineStore> {
  // Missing: an empty timeline. Damaged: kept aside, the entries that still parse stay.
  const loaded = await loadStoreFile<TimelineStore>(timelinePath(projectPath), {
    empty: emptyTimeline,
    parse: (raw) => {
      const v = raw as { version?: unknown; entries?: unknown; serial?: unknown; updatedAt?: unknown } | null;
      return v && v.version === 1 && Array.isArray(v.entries) ? { version: 1, entries: v.entries, serial: Number(v.serial) || v.entries.length, updatedAt: String(v.updatedAt ?? '') } : null;
    },
    salvage: (text) => {
      const entries = salvageJsonRecords(text, 'entries') as TimelineStore['entries'];
      return { version: 1, entries, serial: entries.length, updatedAt: '' };
    },
    count: (s) => s.entries.length,
  });
  return loaded.value;
}

export async function saveTimeline(projectPath: string, store: TimelineStore): Promise<void> {
  await ensureNovel(projectPath);
  const out: TimelineStore = { version: 1, entries: store.entries, serial: store.entries.length, updatedAt: new Date().toISOString() };
  await saveStoreFile(timelinePath(projectPath), JSON.stringify(out, null, 2));
}

/** This chapter's entries replaced by its timeline events, appended at the end. */
export function replaceTimelineEntries(store: TimelineStore, snapshot: ChapterSnapshot): TimelineStore {
  const n = snapshot.chapterNumber;
  const events = [...new Set(snapshot.timelineEvents.map((e) => e.trim()).filter(Boolean))];
  const entries = [...store.entries.filter((e) => e.chapterNumber !== n), ...events.map((event) => ({ chapterNumber: n, event }))];
  return { ...store, version: 1, entries, serial: entries.length };
}

export async function listTimelineEntries(projectPath: string): Promise<TimelineEntry[]> {
  const store = await loadTimeline(projectPath);
  return [...store.entries].sort((a, b) => a.chapterNumber - b.chapterNumber);
}
