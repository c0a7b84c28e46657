// The view catalogue, the user's primary navigation and the one way the current view is switched.
import type { ComponentType, LazyExoticComponent } from 'react';
import { resolveWorkspaceFile, type WorkspaceLayoutRecord } from './workspace-layout';

export interface ViewEntry {
  id: string;
  label: string;
}

export const PRIMARY_NAV_VIEWS: readonly ViewEntry[] = [
  { id: 'sources', label: '大纲' },
  { id: 'wiki', label: '章节' },
  { id: 'soul', label: '灵魂' },
  { id: 'skillLibrary', label: '技能库' },
  { id: 'graph', label: '小说图谱' },
  { id: 'bookAnalysis', label: '拆书库' },
  { id: 'reviewCenter', label: '审查中心' },
  { id: 'search', label: '剧情搜索' },
  { id: 'storySimulation', label: '剧情推演' },
  { id: 'lint', label: '记忆中心' },
];

export const DEFAULT_PRIMARY_NAV: readonly string[] = ['sources', 'wiki', 'soul'];
export const PRIMARY_NAV_MAX = 5;
export const PRIMARY_NAV_STORAGE_KEY = 'kz-uitest-primary-nav-v1';

export const CREATION_TOOL_GROUPS: ReadonlyArray<ReadonlyArray<ViewEntry>> = [
  [
    { id: 'lint', label: '记忆中心' },
    { id: 'graph', label: '小说图谱' },
    { id: 'soul', label: '灵魂' },
    { id: 'skillLibrary', label: '技能库' },
    { id: 'bookAnalysis', label: '拆书库' },
  ],
  [
    { id: 'storySimulation', label: '剧情推演室 · 测试版' },
    { id: 'reviewCenter', label: '审查中心' },
    { id: 'search', label: '剧情搜索' },
  ],
  [
    { id: 'trash', label: '回收站' },
    { id: 'settings', label: '设置' },
  ],
];

/** Views whose content shares the work area with the chat on its right. */
export const CHAT_BESIDE_VIEWS: ReadonlySet<string> = new Set(['trash']);

export function viewLabel(id: string): string {
  return PRIMARY_NAV_VIEWS.find((v) => v.id === id)?.label ?? (id === 'settings' ? '设置' : id === 'trash' ? '回收站' : id);
}

// --- view modules ---------------------------------------------------------------------------
// The areas' views, installed from the area list (area-host); a view id without a registered
// module shows its "暂不可用" line.

export type ViewComponent = ComponentType | LazyExoticComponent<ComponentType>;
const viewModules = new Map<string, ViewComponent>();

export function registerView(id: string, component: ViewComponent): void {
  viewModules.set(id, component);
}

export function clearViews(): void {
  viewModules.clear();
}

export function viewComponentFor(id: string): ViewComponent | undefined {
  return viewModules.get(id);
}

export function isViewAvailable(id: string): boolean {
  return viewModules.has(id);
}

// --- primary navigation list ------------------------------------------------------------------

const NAV_IDS = new Set(PRIMARY_NAV_VIEWS.map((v) => v.id));

export function normalizePrimaryNav(stored: unknown): string[] {
  const source = Array.isArray(stored) ? stored : DEFAULT_PRIMARY_NAV;
  const out: string[] = [];
  for (const item of source) {
    if (typeof item === 'string' && NAV_IDS.has(item) && !out.includes(item)) out.push(item);
  }
  return (out.length ? out : [...DEFAULT_PRIMARY_NAV]).slice(0, PRIMARY_NAV_MAX);
}

export function loadPrimaryNav(): string[] {
  try {
    const raw = window.localStorage.getItem(PRIMARY_NAV_STORAGE_KEY);
    return normalizePrimaryNav(raw === null ? null : JSON.parse(raw));
  } catch {
    return [...DEFAULT_PRIMARY_NAV];
  }
}

export function savePrimaryNav(list: string[]): void {
  try {
    window.localStorage.setItem(PRIMARY_NAV_STORAGE_KEY, JSON.stringify(list));
  } catch {
    // A list that cannot be stored is only forgotten.
  }
}

export function moveNavItem(list: string[], index: number, direction: -1 | 1): string[] {
  const target = index + direction;
  if (index < 0 || index >= list.length || target < 0 || target >= list.length) return list;
  const next = [...list];
  [next[index], next[target]] = [next[target], next[index]];
  return next;
}

export function canAddNavItem(list: string[]): boolean {
  return list.length < PRIMARY_NAV_MAX && list.length < PRIMARY_NAV_VIEWS.length;
}

export function addNavItem(list: string[], id: string): string[] {
  if (!canAddNavItem(list) || !NAV_IDS.has(id) || list.includes(id)) return list;
  return [...list, id];
}

// --- navigation -------------------------------------------------------------------------------

export interface NavigationHost {
  hasProject: () => boolean;
  projectPath: () => string | null;
  activeView: () => string;
  /** The store may refuse or still be asking (the skill-library draft guard); the caller awaits it and reads activeView afterwards. */
  setActiveView: (view: string) => void | Promise<void>;
  selectedFile: () => string | null;
  selectFile: (path: string | null) => void;
  layoutRecord: () => WorkspaceLayoutRecord;
  /** The leave guards the areas set on `view` (the model settings' on the settings view); true
   * lets the user leave it. */
  confirmLeave: (view: string) => boolean | Promise<boolean>;
  closeMenus?: () => void;
  markSettingsOpened?: () => void;
}

let host: NavigationHost | null = null;

/** The shell installs its stores here once they exist. */
export function setNavigationHost(next: NavigationHost | null): void {
  host = next;
}

export async function navigateToView(view: string, using: NavigationHost | null = host): Promise<void> {
  if (!using) return;
  using.closeMenus?.();
  if (!using.hasProject() && view !== 'settings') return;
  if (view === 'settings') using.markSettingsOpened?.();
  const current = using.activeView();
  if (current === view) return;
  if (!(await using.confirmLeave(current))) return;
  await using.setActiveView(view);
  if (using.activeView() !== view) return;
  if (view !== 'sources' && view !== 'wiki') return;
  const selected = (using.selectedFile() ?? '').replace(/\\/g, '/');
  if (selected.includes(view === 'sources' ? '/outlines/' : '/chapters/')) return;
  const project = using.projectPath();
  const remembered = project ? resolveWorkspaceFile(project, using.layoutRecord().files?.[view], view) : null;
  using.selectFile(remembered);
}

/** Replace an item; when it is the current view the work area follows, and the list changes only if it did. */
export async function replaceNavItem(list: string[], index: number, id: string, using: NavigationHost | null = host): Promise<string[]> {
  if (index < 0 || index >= list.length || !NAV_IDS.has(id) || list.includes(id)) return list;
  const replaced = list[index];
  if (using?.hasProject() && using.activeView() === replaced) {
    // navigateToView asks the leave guard; a refusal leaves the view, and so the list, unchanged.
    await navigateToView(id, using);
    if (using.activeView() !== id) return list;
  }
  const next = [...list];
  next[index] = id;
  return next;
}

export async function deleteNavItem(list: string[], index: number, using: NavigationHost | null = host): Promise<string[]> {
  if (list.length <= 1 || index < 0 || index >= list.length) return list;
  const removed = list[index];
  const next = list.filter((_, i) => i !== index);
  if (using && using.activeView() === removed) await navigateToView(next[0], using);
  return next;
}
