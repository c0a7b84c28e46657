// Favourite skills: snapshots of writing and de-AI skills kept across projects in the settings
// document (`favoriteSkills`), each copyable into whatever project is open. Changes show at once
// and are saved one after another; a failed save puts the previous list back.
import { create } from 'zustand';
import { normalizePath } from '../../lib/path-utils';
import { getAppStateStore } from '../fs';
import { useWikiStore } from '../wiki-store';
import { workspaceServices } from '../workspace-services';
import { BUILT_IN_DE_AI_SKILLS, loadDeAiSkillConfig, saveDeAiSkillConfig, normalizeDeAiSkillConfig, type DeAiSkill } from './de-ai-library';
import { loadWritingSkillLibrary, normalizeWritingSkillLibrary, readLinkedSkillContent, saveWritingSkillLibrary, type WritingSkillCategory } from './writing-library';
import { normalizeWritingSkill, type WritingSkill } from './writing-skill';

export type FavoriteLibrary = 'writing' | 'de-ai';

export interface FavoriteSkillSnapshot {
  name: string;
  description: string;
  content: string;
  kind: string[];
  stages: string[];
  modes: string[];
  category: string;
  templateId: string;
}

export interface FavoriteSkill {
  favoriteId: string;
  library: FavoriteLibrary;
  skillId: string;
  originProjectPath: string;
  source: string;
  snapshot: FavoriteSkillSnapshot;
  favoritedAt: number;
}

export interface FavoriteSkillsDocument {
  version: 1;
  favorites: FavoriteSkill[];
}

export const FAVORITE_SKILLS_KEY = 'favoriteSkills';
export const DEFAULT_FAVORITE_SKILLS: FavoriteSkillsDocument = { version: 1, favorites: [] };

export type CopyFailure = 'no-project' | 'empty-content' | 'duplicate-name' | 'write-failed';
export type CopyResult = { ok: true } | { ok: false; reason?: CopyFailure };

const notify = (kind: 'success' | 'error' | 'info', message: string) => workspaceServices().notify?.(kind, message);

export function isValidFavoriteSkill(value: unknown): value is FavoriteSkill {
  if (typeof value !== 'object' || value === null) return false;
  const v = value as Record<string, unknown>;
  return (
    ['favoriteId', 'library', 'skillId', 'originProjectPath', 'source'].every((k) => typeof v[k] === 'string') &&
    typeof v.favoritedAt === 'number' &&
    typeof v.snapshot === 'object' &&
    v.snapshot !== null
  );
}

export async function loadFavoriteSkills(): Promise<FavoriteSkillsDocument> {
  try {
    const store = await getAppStateStore();
    const value = await store.get<unknown>(FAVORITE_SKILLS_KEY);
    if (typeof value !== 'object' || value === null || !Array.isArray((value as { favorites?: unknown }).favorites)) return DEFAULT_FAVORITE_SKILLS;
    return { version: 1, favorites: (value as { favorites: unknown[] }).favorites.filter(isValidFavoriteSkill) };
  } catch (error) {
    console.warn('[skill-favorite] 加载收藏配置失败:', error);
    return DEFAULT_FAVORITE_SKILLS;
  }
}

let saveChain: Promise<boolean> = Promise.resolve(true);

async function writeOnce(document: FavoriteSkillsDocument): Promise<void> {
  const store = await getAppStateStore();
  await store.set(FAVORITE_SKILLS_KEY, document);
  await store.save();
}

/** One save after another; after a successful save a failed write is tried once more. */
export function saveFavoriteSkills(document: FavoriteSkillsDocument): Promise<void> {
  const mine = saveChain.then(async (previousOk) => {
    try {
      await writeOnce(document);
    } catch (error) {
      if (!previousOk) throw error;
      await writeOnce(document);
    }
  });
  saveChain = mine.then(
    () => true,
    () => false,
  );
  return mine;
}

export function writingFavoriteSnapshot(skill: WritingSkill, content: string, categories: readonly WritingSkillCategory[] = []): FavoriteSkillSnapshot {
  return {
    name: skill.name,
    description: skill.description,
    content,
    kind: [...skill.kind],
    stages: [...skill.stages],
    modes: [...skill.modes],
    category: categories.find((c) => c.id === skill.categoryId)?.name ?? '',
    templateId: '',
  };
}

export function deAiFavoriteSnapshot(skill: DeAiSkill, content: string): FavoriteSkillSnapshot {
  return {
    name: skill.name,
    description: skill.description,
    content,
    kind: ['style'],
    stages: ['rewrite', 'output'],
    modes: ['fast', 'standard', 'strict'],
    category: '去AI味',
    templateId: skill.templateId,
  };
}

export interface ToggleFavoriteInput {
  library: FavoriteLibrary;
  skill: WritingSkill | DeAiSkill;
  originProjectPath?: string;
  writingCategories?: readonly WritingSkillCategory[];
}

/** The origin a toggle of this skill would use: none for built-ins, else the given or current project. */
export function favoriteOrigin(skill: { source: string }, originProjectPath: string | undefined, currentProjectPath: string): string {
  return skill.source === 'built-in' ? '' : originProjectPath || currentProjectPath;
}

interface FavoriteSkillState {
  favorites: FavoriteSkill[];
  currentProjectPath: string;
  loaded: boolean;
  loading: boolean;
  load: (projectPath: string) => Promise<void>;
  toggleFavorite: (input: ToggleFavoriteInput) => Promise<void>;
  removeFavorite: (favoriteId: string) => Promise<void>;
  isFavorited: (library: FavoriteLibrary, skillId: string) => boolean;
  /** Whether the favourite a click on this skill's star would toggle exists. */
  isStarred: (library: FavoriteLibrary, skill: { id: string; source: string }, originProjectPath?: string) => boolean;
  copyToCurrentProject: (favoriteId: string) => Promise<CopyResult>;
}

export const useFavoriteSkillStore = create<FavoriteSkillState>()((set, get) => ({
  favorites: [],
  currentProjectPath: '',
  loaded: false,
  loading: false,

  load: async (projectPath) => {
    set({ loading: true });
    try {
      const document = await loadFavoriteSkills();
      const open = useWikiStore.getState().project?.path;
      if (!open || normalizePath(open) !== normalizePath(projectPath)) return;
      set({ favorites: document.favorites, currentProjectPath: projectPath, loaded: true });
    } catch {
      notify('error', '收藏加载失败');
    } finally {
      set({ loading: false });
    }
  },

  toggleFavorite: async ({ library, skill, originProjectPath, writingCategories }) => {
    const state = get();
    let record: WritingSkill | DeAiSkill = skill;
    let content = skill.content;
    if (library === 'writing' && skill.source === 'linked') {
      content = await readLinkedSkillContent(skill as WritingSkill, { projectPath: originProjectPath || state.currentProjectPath });
    }
    if (library === 'de-ai' && skill.source === 'built-in') {
      const builtIn = BUILT_IN_DE_AI_SKILLS.find((b) => b.id === skill.id);
      if (builtIn) {
        record = builtIn;
        content = builtIn.content;
      }
    }
    const snapshot = library === 'writing' ? writingFavoriteSnapshot(record as WritingSkill, content, writingCategories) : deAiFavoriteSnapshot(record as DeAiSkill, content);
    const origin = favoriteOrigin(skill, originProjectPath, state.currentProjectPath);
    const previous = get().favorites;
    const existing = previous.find((f) => f.library === library && f.skillId === skill.id && f.originProjectPath === origin);
    const next = existing
      ? previous.filter((f) => f !== existing)
      : [...previous, { favoriteId: crypto.randomUUID(), library, skillId: skill.id, originProjectPath: origin, source: skill.source, snapshot, favoritedAt: Date.now() }];
    const message = existing ? `已取消收藏「${snapshot.name}」` : `已收藏「${snapshot.name}」`;
    set({ favorites: next });
    try {
      await saveFavoriteSkills({ version: 1, favorites: next });
      notify('success', message);
    } catch (error) {
      console.error('[favorite] 保存失败:', error);
      set({ favorites: previous });
      notify('error', '收藏保存失败，请重试');
    }
  },

  removeFavorite: async (favoriteId) => {
    const previous = get().favorites;
    const next = previous.filter((f) => f.favoriteId !== favoriteId);
    set({ favorites: next });
    try {
      await saveFavoriteSkills({ version: 1, favorites: next });
    } catch (error) {
      console.error('[favorite] 删除失败:', error);
      set({ favorites: previous });
      notify('error', '删除失败，请重试');
    }
  },

  isFavorited: (library, skillId) => get().favorites.some((f) => f.library === library && f.skillId === skillId),

  isStarred: (library, skill, originProjectPath) => {
    const origin = favoriteOrigin(skill, originProjectPath, get().currentProjectPath);
    return get().favorites.some((f) => f.library === library && f.skillId === skill.id && f.originProjectPath === origin);
  },

  copyToCurrentProject: async (favoriteId) => {
    const favorite = get().favorites.find((f) => f.favoriteId === favoriteId);
    if (!favorite) return { ok: false };
    const projectPath = get().currentProjectPath;
    if (!projectPath) {
      notify('error', '请先打开一个项目再复制');
      return { ok: false, reason: 'no-project' };
    }
    const snap = favorite.snapshot;
    if (typeof snap.content !== 'string' || !snap.content.trim()) {
      notify('error', '原技能内容为空，无法复制');
      return { ok: false, reason: 'empty-content' };
    }
    try {
      const now = Date.now();
      if (favorite.library === 'writing') {
        const library = await loadWritingSkillLibrary(projectPath);
        if (library.skills.some((s) => s.name === snap.name)) return { ok: false, reason: 'duplicate-name' };
        const skill = normalizeWritingSkill({
          id: `skill:${now}`,
          name: snap.name,
          description: snap.description,
          content: snap.content,
          kind: snap.kind,
          stages: snap.stages,
          modes: snap.modes,
          source: 'uploaded',
          priority: 50,
          tags: [],
          categoryId: '',
        });
        await saveWritingSkillLibrary(projectPath, normalizeWritingSkillLibrary({ ...library, skills: [...library.skills, skill] }));
      } else {
        const config = await loadDeAiSkillConfig(projectPath);
        if (config.projectSkills.some((s) => s.name === snap.name)) return { ok: false, reason: 'duplicate-name' };
        const skill: DeAiSkill = {
          id: `project:${now}`,
          name: snap.name,
          description: snap.description,
          content: snap.content,
          source: 'project',
          templateId: snap.templateId || 'custom',
          createdAt: now,
          updatedAt: now,
        };
        await saveDeAiSkillConfig(projectPath, normalizeDeAiSkillConfig({ ...config, projectSkills: [...config.projectSkills, skill] }));
      }
    } catch (error) {
      console.error('[favorite] 复制到当前项目失败:', error);
      notify('error', '复制失败，请重试');
      return { ok: false, reason: 'write-failed' };
    }
    useWikiStore.getState().bumpDataVersion();
    notify('info', '已复制到当前项目，可在 [写作/去AI味] Tab 查看');
    return { ok: true };
  },
}));
