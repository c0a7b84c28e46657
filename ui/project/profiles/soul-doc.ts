// The project soul: the novel's standing charter in "soul.md", which writing, outline and simulation
// prompts read whole, and the named versions of it the writer keeps in
// ".kavi/project-soul-styles.json", of which exactly one is enabled and copied into "soul.md".
import { joinPath, normalizePath } from '../../lib/path-utils';
import { createDirectory, readFile, writeFileAtomic } from '../fs';
import { keepDamagedFileAside } from '../keep-aside';

export interface ProjectSoulStyle {
  id: string;
  name: string;
  content: string;
  enabled: boolean;
  createdAt: number;
  updatedAt: number;
}

export interface ProjectSoulStyleStore {
  version: 1;
  enabledStyleId: string | null;
  styles: ProjectSoulStyle[];
}

export interface LoadedProjectSoulStyles extends ProjectSoulStyleStore {
  /** The list file exists but does not parse; the store shown is built from "soul.md". */
  damaged?: boolean;
}

export const DEFAULT_SOUL_STYLE_NAME = '默认项目灵魂';
export const SOUL_LIST_DAMAGED_NOTICE = '项目灵魂列表无法读取，已另存副本';

export function soulDocPath(projectPath: string): string {
  return `${normalizePath(projectPath)}/soul.md`;
}

export function soulStylesPath(projectPath: string): string {
  return `${normalizePath(projectPath)}/.kavi/project-soul-styles.json`;
}

export function newProjectSoulStyleId(now: number): string {
  return `project-soul-style-${now}-${Math.random().toString(36).slice(2, 8)}`;
}

export async function readSoulDoc(projectPath: string): Promise<string> {
  try {
    return await readFile(soulDocPath(projectPath));
  } catch {
    // Every reader treats a missing or unreadable charter as no charter.
    return '';
  }
}

export async function writeSoulDoc(projectPath: string, text: string): Promise<void> {
  await writeFileAtomic(soulDocPath(projectPath), text);
}

export function defaultSoulStore(content: string, now = Date.now()): ProjectSoulStyleStore {
  const id = newProjectSoulStyleId(now);
  return { version: 1, enabledStyleId: id, styles: [{ id, name: DEFAULT_SOUL_STYLE_NAME, content, enabled: true, createdAt: now, updatedAt: now }] };
}

function isFilled(value: unknown): value is string {
  return typeof value === 'string' && value.trim() !== '';
}

export function normalizeProjectSoulStyles(stored: unknown, now = Date.now()): ProjectSoulStyleStore {
  const o = stored && typeof stored === 'object' ? (stored as Record<string, unknown>) : {};
  const list = Array.isArray(o.styles) ? o.styles : [];
  if (list.length === 0) return defaultSoulStore('', now);
  const styles: ProjectSoulStyle[] = list.map((raw, i) => {
    const s = raw && typeof raw === 'object' ? (raw as Record<string, unknown>) : {};
    return {
      id: isFilled(s.id) ? s.id : newProjectSoulStyleId(now),
      name: isFilled(s.name) ? s.name.trim() : `写作风格 ${i + 1}`,
      content: typeof s.content === 'string' ? s.content : '',
      enabled: s.enabled === true,
      createdAt: typeof s.createdAt === 'number' ? s.createdAt : now,
      updatedAt: typeof s.updatedAt === 'number' ? s.updatedAt : now,
    };
  });
  const storedId = o.enabledStyleId;
  const enabledId =
    (typeof storedId === 'string' && styles.some((s) => s.id === storedId) ? storedId : undefined) ??
    styles.find((s) => s.enabled)?.id ??
    styles[0].id;
  return { version: 1, enabledStyleId: enabledId, styles: styles.map((s) => ({ ...s, enabled: s.id === enabledId })) };
}

type ListRead = { kind: 'missing' } | { kind: 'damaged' } | { kind: 'parsed'; value: unknown };

async function readList(projectPath: string): Promise<ListRead> {
  const path = soulStylesPath(projectPath);
  let text: string;
  try {
    text = await readFile(path);
  } catch {
    return { kind: 'missing' };
  }
  try {
    return { kind: 'parsed', value: JSON.parse(text) };
  } catch {
    return { kind: 'damaged' };
  }
}

export async function loadProjectSoulStyles(projectPath: string): Promise<LoadedProjectSoulStyles> {
  const list = await readList(projectPath);
  if (list.kind === 'parsed') return normalizeProjectSoulStyles(list.value);
  const fallback = defaultSoulStore(await readSoulDoc(projectPath));
  return list.kind === 'damaged' ? { ...fallback, damaged: true } : fallback;
}

export interface SoulSaveResult {
  store: ProjectSoulStyleStore;
  /** Where an unreadable earlier list was copied before being replaced, when that happened. */
  damagedCopyPath: string | null;
}

export async function saveProjectSoulStylesReporting(projectPath: string, store: ProjectSoulStyleStore): Promise<SoulSaveResult> {
  const normalized = normalizeProjectSoulStyles(store);
  const path = soulStylesPath(projectPath);
  await createDirectory(joinPath(normalizePath(projectPath), '.kavi'));
  let damagedCopyPath: string | null = null;
  if ((await readList(projectPath)).kind === 'damaged') {
    damagedCopyPath = await keepDamagedFileAside(path);
  }
  await writeFileAtomic(path, JSON.stringify(normalized, null, 2));
  const enabled = normalized.styles.find((s) => s.id === normalized.enabledStyleId);
  await writeSoulDoc(projectPath, enabled?.content ?? '');
  return { store: normalized, damagedCopyPath };
}

export async function saveProjectSoulStyles(projectPath: string, store: ProjectSoulStyleStore): Promise<ProjectSoulStyleStore> {
  return (await saveProjectSoulStylesReporting(projectPath, store)).store;
}
