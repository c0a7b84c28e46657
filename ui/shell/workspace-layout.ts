// The writing workspace's width rules and the per-project layout record in browser storage.
import { UI_TEST_STORAGE_PREFIX } from './ui-test';

export const AI_PANE_MIN_WIDTH = 400;
export const RESIZE_HANDLE_WIDTH = 12;
export const TABS_BELOW_VIEWPORT = 768;
export const WIDE_VIEWPORT = 1180;
export const AI_PANE_KEY_STEP = 16;

export type WorkspaceView = 'wiki' | 'sources';

export interface WorkspaceLayoutRecord {
  version: 1;
  files?: Partial<Record<WorkspaceView, string>>;
  assistant?: Partial<Record<WorkspaceView, boolean>>;
  lastView?: 'wiki' | 'sources' | 'soul';
  directory?: Record<string, boolean>;
  aiWidth?: number;
}

export interface WritingLayout {
  mode: 'tabs' | 'split';
  aiWidth: number;
  editorWidth: number;
  maxAiWidth: number;
}

export function maxAiPaneWidth(width: number): number {
  return Math.max(AI_PANE_MIN_WIDTH, Math.floor(Math.max(0, width) * 0.5));
}

export function computeWritingLayout(width: number, requested: number, viewport: number): WritingLayout {
  const w = Math.max(0, Number.isFinite(width) ? width : 0);
  const editorMin = viewport >= WIDE_VIEWPORT ? 480 : 360;
  const m = maxAiPaneWidth(w);
  if (viewport < TABS_BELOW_VIEWPORT || w < editorMin + AI_PANE_MIN_WIDTH + RESIZE_HANDLE_WIDTH) {
    return { mode: 'tabs', aiWidth: w, editorWidth: w, maxAiWidth: m };
  }
  const upper = Math.min(m, w - RESIZE_HANDLE_WIDTH - editorMin);
  const wanted = Number.isFinite(requested) ? requested : AI_PANE_MIN_WIDTH;
  const ai = Math.round(Math.max(AI_PANE_MIN_WIDTH, Math.min(upper, wanted)));
  return { mode: 'split', aiWidth: ai, editorWidth: w - RESIZE_HANDLE_WIDTH - ai, maxAiWidth: upper };
}

/** The assistant sits on the right, so moving the handle left (ArrowLeft) widens it. */
export function stepAiPaneWidth(current: number, key: string, width = 1040): number {
  const max = maxAiPaneWidth(width);
  const clamp = (v: number) => Math.max(AI_PANE_MIN_WIDTH, Math.min(max, v));
  switch (key) {
    case 'Home':
      return AI_PANE_MIN_WIDTH;
    case 'End':
      return max;
    case 'ArrowLeft':
      return clamp(current + AI_PANE_KEY_STEP);
    case 'ArrowRight':
      return clamp(current - AI_PANE_KEY_STEP);
    default:
      return clamp(current);
  }
}

export function workspaceLayoutKey(projectId: string | null | undefined): string {
  return `${UI_TEST_STORAGE_PREFIX}workspace-v1-${projectId || 'library'}`;
}

export function loadWorkspaceLayout(projectId: string | null | undefined): WorkspaceLayoutRecord {
  try {
    const raw = window.localStorage.getItem(workspaceLayoutKey(projectId));
    const parsed: unknown = raw ? JSON.parse(raw) : null;
    if (parsed && typeof parsed === 'object' && !Array.isArray(parsed) && (parsed as { version?: unknown }).version === 1) {
      return parsed as WorkspaceLayoutRecord;
    }
  } catch {
    // unreadable: start afresh
  }
  return { version: 1 };
}

export function saveWorkspaceLayout(projectId: string | null | undefined, record: WorkspaceLayoutRecord): void {
  try {
    window.localStorage.setItem(workspaceLayoutKey(projectId), JSON.stringify(record));
  } catch {
    // A layout that cannot be stored is only forgotten.
  }
}

export function resolveWorkspaceFile(projectPath: string, stored: unknown, view: WorkspaceView): string | null {
  if (typeof stored !== 'string' || typeof projectPath !== 'string') return null;
  const project = projectPath.replace(/\\/g, '/').replace(/\/+$/, '');
  const path = stored.replace(/\\/g, '/');
  if (path.split('/').some((seg) => seg === '.' || seg === '..')) return null;
  const relative = path.startsWith(`${project}/`) ? path.slice(project.length + 1) : path;
  const prefix = view === 'sources' ? 'wiki/outlines/' : 'wiki/chapters/';
  if (!relative.startsWith(prefix) || !/\.md$/i.test(relative)) return null;
  return `${project}/${relative}`;
}

export interface WorkspaceMoment {
  projectPath: string;
  view: string;
  selectedFile: string | null;
  /** `chatExpanded` in the chapter view, the outline assistant's open flag in the outline view. */
  assistantOpen: boolean;
}

/** The record after the shell's view, selection and assistant updates; the same object when nothing changed. */
export function trackWorkspaceLayout(record: WorkspaceLayoutRecord, now: WorkspaceMoment): WorkspaceLayoutRecord {
  let next = record;
  const view = now.view;
  if ((view === 'wiki' || view === 'sources') && now.selectedFile) {
    const resolved = resolveWorkspaceFile(now.projectPath, now.selectedFile, view);
    if (resolved) {
      const base = now.projectPath.replace(/\\/g, '/').replace(/\/+$/, '');
      const relative = resolved.slice(base.length + 1);
      if (next.files?.[view] !== relative) next = { ...next, files: { ...next.files, [view]: relative } };
    }
  }
  if (view === 'wiki' || view === 'sources' || view === 'soul') {
    if (next.lastView !== view) next = { ...next, lastView: view };
    if ((view === 'wiki' || view === 'sources') && next.assistant?.[view] !== now.assistantOpen) {
      next = { ...next, assistant: { ...next.assistant, [view]: now.assistantOpen } };
    }
  }
  return next;
}

export interface OpenProject {
  id: string;
  name: string;
  path: string;
}

export interface RestoreHost {
  isOpenProject: (project: OpenProject) => boolean;
  fileExists: (path: string) => Promise<boolean>;
  setActiveView: (view: string) => void;
  selectFile: (path: string) => void;
  setChatExpanded: (open: boolean) => void;
}

export async function restoreWorkspaceLayout(project: OpenProject, record: WorkspaceLayoutRecord, host: RestoreHost): Promise<void> {
  if (!host.isOpenProject(project)) return;
  const file = resolveWorkspaceFile(project.path, record.files?.wiki, 'wiki');
  let exists = false;
  if (file) {
    try {
      exists = await host.fileExists(file);
    } catch {
      exists = false;
    }
  }
  if (!host.isOpenProject(project)) return;
  host.setActiveView('wiki');
  if (file && exists) host.selectFile(file);
  if (typeof record.assistant?.wiki === 'boolean') host.setChatExpanded(record.assistant.wiki);
}
