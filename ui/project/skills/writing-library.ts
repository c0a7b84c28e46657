// The project's writing skill library in "writing-skills.json": the built-in catalogue merged with
// the writer's own skills, categories and switches. A file that exists but does not parse is never
// overwritten blind: the first save moves a copy aside, so the writer's own skills survive.
// Linked skills read outside text that is sent to model providers, so a link is followed only
// inside the project or to a place the writer approved in the editor (approvals live in the
// global settings, never in the project file that names the link).
import { isAbsolutePath, joinPath, normalizeComparablePath, normalizePath } from '../../lib/path-utils';
import { getAppStateStore, listDirectory, readFile, writeFileAtomic } from '../fs';
import { keepDamagedFileAside } from '../keep-aside';
import { BUILT_IN_WRITING_SKILLS, builtInWritingSkillIds } from './catalogue';
import { DEFAULT_SKILL_CATEGORIES, SKILL_CATEGORY_IDS, inferSkillCategory } from './categories';
import { normalizeWritingSkill, type SkillKind, type SkillMode, type SkillStage, type WritingSkill } from './writing-skill';

export const WRITING_SKILLS_FILE = 'writing-skills.json';
export const SKILL_KINDS: readonly SkillKind[] = ['style', 'structure', 'planning', 'review', 'rewrite', 'output', 'knowledge'];
export const SKILL_STAGES: readonly SkillStage[] = ['planning', 'drafting', 'review', 'rewrite', 'output'];
export const SKILL_MODES: readonly SkillMode[] = ['fast', 'standard', 'strict'];
/** Settings key of the outside link targets the writer approved. */
export const LINKED_SKILL_APPROVALS_KEY = 'approvedLinkedSkillPaths';

export interface WritingSkillCategory {
  id: string;
  name: string;
  createdAt?: number;
  updatedAt?: number;
}

export interface WritingSkillLibrary {
  version: 1;
  selectedSkillId: string | null;
  disabledSkillIds: string[];
  skills: WritingSkill[];
  categories: WritingSkillCategory[];
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const trimmed = (v: unknown): string => (typeof v === 'string' ? v.trim() : '');

export function normalizeWritingSkillLibrary(value: unknown, now: () => number = Date.now): WritingSkillLibrary {
  const raw = isObject(value) ? value : {};
  const skills: WritingSkill[] = [];
  for (const entry of Array.isArray(raw.skills) ? raw.skills : []) {
    if (!isObject(entry) || !trimmed(entry.name)) continue;
    const linked = entry.source === 'linked';
    if (!linked && !trimmed(entry.content)) continue;
    const source = entry.source === 'built-in' || linked ? entry.source : 'uploaded';
    const skill = normalizeWritingSkill({ ...entry, source, content: typeof entry.content === 'string' ? entry.content : '' }, now);
    if (!skills.some((s) => s.id === skill.id)) skills.push(skill);
  }
  const categories: WritingSkillCategory[] = [];
  for (const entry of Array.isArray(raw.categories) ? raw.categories : []) {
    if (!isObject(entry)) continue;
    const id = trimmed(entry.id);
    const name = trimmed(entry.name);
    if (!id || !name || categories.some((c) => c.id === id)) continue;
    const category: WritingSkillCategory = { id, name };
    if (typeof entry.createdAt === 'number') category.createdAt = entry.createdAt;
    if (typeof entry.updatedAt === 'number') category.updatedAt = entry.updatedAt;
    categories.push(category);
  }
  const categoryIds = new Set(categories.map((c) => c.id));
  for (const skill of skills) if (!categoryIds.has(skill.categoryId)) skill.categoryId = '';
  const selected = raw.selectedSkillId;
  const selectedSkillId = typeof selected === 'string' && skills.some((s) => s.id === selected) ? selected : (skills[0]?.id ?? null);
  const disabledSkillIds: string[] = [];
  for (const item of Array.isArray(raw.disabledSkillIds) ? raw.disabledSkillIds : []) {
    if (typeof item !== 'string') continue;
    const id = item.trim();
    if (id && !disabledSkillIds.includes(id)) disabledSkillIds.push(id);
  }
  return { version: 1, selectedSkillId, disabledSkillIds, skills, categories };
}

export function mergeBuiltInWritingSkills(library: WritingSkillLibrary): WritingSkillLibrary {
  const categories = [...library.categories, ...DEFAULT_SKILL_CATEGORIES.filter((d) => !library.categories.some((c) => c.id === d.id))];
  const categoryIds = new Set(categories.map((c) => c.id));
  const storedBuiltIns = new Set(library.skills.filter((s) => s.source === 'built-in').map((s) => s.id));
  const skills = [...BUILT_IN_WRITING_SKILLS.filter((s) => !storedBuiltIns.has(s.id)), ...library.skills].map((skill) => {
    if (skill.source !== 'built-in' || categoryIds.has(skill.categoryId)) return skill;
    const key = inferSkillCategory(skill);
    return key ? { ...skill, categoryId: SKILL_CATEGORY_IDS[key] } : skill;
  });
  return normalizeWritingSkillLibrary({ ...library, categories, skills });
}

export function emptyWritingSkillLibrary(): WritingSkillLibrary {
  return normalizeWritingSkillLibrary({});
}

export function writingSkillsPath(projectPath: string): string {
  return joinPath(projectPath, WRITING_SKILLS_FILE);
}

export interface WritingSkillLibraryLoad {
  library: WritingSkillLibrary;
  /** The file exists but could not be read as JSON; the library shown is the catalogue alone. */
  damaged: boolean;
}

export async function loadWritingSkillLibraryWithStatus(projectPath: string | null | undefined): Promise<WritingSkillLibraryLoad> {
  if (!projectPath) return { library: mergeBuiltInWritingSkills(emptyWritingSkillLibrary()), damaged: false };
  let stored: string;
  try {
    stored = await readFile(writingSkillsPath(projectPath));
  } catch {
    // A missing file is the normal state of a new project: the catalogue alone.
    return { library: mergeBuiltInWritingSkills(emptyWritingSkillLibrary()), damaged: false };
  }
  try {
    return { library: mergeBuiltInWritingSkills(normalizeWritingSkillLibrary(JSON.parse(stored))), damaged: false };
  } catch {
    return { library: mergeBuiltInWritingSkills(emptyWritingSkillLibrary()), damaged: true };
  }
}

export async function loadWritingSkillLibrary(projectPath: string | null | undefined): Promise<WritingSkillLibrary> {
  return (await loadWritingSkillLibraryWithStatus(projectPath)).library;
}

/** Writes the library; a present file that does not parse is first kept aside ("….corrupt-<ms>"). */
export async function saveWritingSkillLibrary(projectPath: string, library: WritingSkillLibrary, now: () => number = Date.now): Promise<void> {
  const path = writingSkillsPath(projectPath);
  let current: string | null = null;
  try {
    current = await readFile(path);
  } catch {
    // Nothing there yet: nothing to keep.
  }
  if (current !== null) {
    let parses = true;
    try {
      JSON.parse(current);
    } catch {
      parses = false;
    }
    // A failed copy stops the save: the damaged file is the only place the writer's skills may be.
    if (!parses) await keepDamagedFileAside(path, now);
  }
  await writeFileAtomic(path, JSON.stringify(normalizeWritingSkillLibrary(library, now), null, 2));
}

const putFirst = (library: WritingSkillLibrary, skill: WritingSkill, now: () => number): WritingSkillLibrary =>
  normalizeWritingSkillLibrary({ ...library, skills: [skill, ...library.skills], selectedSkillId: skill.id }, now);

const NEW_SKILL_CONTENT = [
  '# 写作 Skill',
  '',
  '## 使用场景',
  '',
  '说明这个 Skill 适合哪些写作任务。',
  '',
  '## 执行规则',
  '',
  '写下具体规则，例如三次转折、四次信息冲击、章节结尾钩子等。',
  '',
  '## 输出要求',
  '',
  '只让 AI 将本 Skill 用于内部写作决策，不要在最终正文中解释 Skill。',
].join('\n');

export function createWritingSkill(library: WritingSkillLibrary, now: () => number = Date.now): WritingSkillLibrary {
  const time = now();
  const skill = normalizeWritingSkill({
    id: `skill:${time}`,
    name: '新建写作 Skill',
    description: '',
    kind: ['structure', 'planning'],
    stages: ['planning', 'drafting'],
    modes: ['standard', 'strict'],
    content: NEW_SKILL_CONTENT,
    source: 'uploaded',
    createdAt: time,
    updatedAt: time,
  });
  return putFirst(library, skill, now);
}

export function addWritingSkillFromText(
  library: WritingSkillLibrary,
  input: { name: string; content: string; description?: string },
  now: () => number = Date.now,
): WritingSkillLibrary {
  const name = input.name.trim();
  const content = input.content.trim();
  if (!name || !content) return library;
  const time = now();
  const skill = normalizeWritingSkill({
    id: `skill:${time}`,
    name,
    description: (input.description ?? '').trim(),
    kind: ['style', 'structure'],
    stages: ['planning', 'drafting'],
    modes: ['standard', 'strict'],
    content,
    source: 'uploaded',
    createdAt: time,
    updatedAt: time,
  });
  return putFirst(library, skill, now);
}

export type WritingSkillPatch = Partial<Pick<WritingSkill, 'name' | 'description' | 'kind' | 'stages' | 'modes' | 'content' | 'priority' | 'tags' | 'categoryId'>>;

export function updateWritingSkill(library: WritingSkillLibrary, id: string, patch: WritingSkillPatch, now: () => number = Date.now): WritingSkillLibrary {
  const skills = library.skills.map((s) => (s.id === id ? normalizeWritingSkill({ ...s, ...patch, id: s.id, source: s.source, updatedAt: now() }, now) : s));
  return normalizeWritingSkillLibrary({ ...library, skills }, now);
}

export function setWritingSkillEnabled(library: WritingSkillLibrary, id: string, enabled: boolean): WritingSkillLibrary {
  const disabledSkillIds = enabled
    ? library.disabledSkillIds.filter((d) => d !== id)
    : library.disabledSkillIds.includes(id)
      ? library.disabledSkillIds
      : [...library.disabledSkillIds, id];
  return normalizeWritingSkillLibrary({ ...library, disabledSkillIds });
}

export function deleteWritingSkill(library: WritingSkillLibrary, id: string): WritingSkillLibrary {
  if (builtInWritingSkillIds().has(id)) return library;
  const skills = library.skills.filter((s) => s.id !== id);
  const selectedSkillId = library.selectedSkillId === id ? (skills[0]?.id ?? null) : library.selectedSkillId;
  return normalizeWritingSkillLibrary({ ...library, skills, selectedSkillId, disabledSkillIds: library.disabledSkillIds.filter((d) => d !== id) });
}

export function enabledWritingSkills(library: WritingSkillLibrary): WritingSkill[] {
  return library.skills.filter((s) => !library.disabledSkillIds.includes(s.id));
}

// --- linked skills ------------------------------------------------------------------------------

/** The path with "." and ".." segments resolved, so "inside the project" cannot be faked. */
export function resolveDotSegments(path: string): string {
  const p = normalizePath(path);
  const lead = p.startsWith('//') ? '//' : p.startsWith('/') ? '/' : '';
  const out: string[] = [];
  for (const part of p.slice(lead.length).split('/')) {
    if (part === '' || part === '.') continue;
    if (part === '..') {
      if (out.length > 0 && !/^[A-Za-z]:$/.test(out[out.length - 1])) out.pop();
      continue;
    }
    out.push(part);
  }
  return lead + out.join('/');
}

/** Where a link points: relative links are read from the project folder. */
export function linkedTarget(linkedPath: string, projectPath: string): string {
  return resolveDotSegments(isAbsolutePath(linkedPath) || !projectPath ? linkedPath : joinPath(projectPath, linkedPath));
}

const comparable = (p: string) => normalizeComparablePath(p).toLowerCase();

export function isLinkedPathAllowed(linkedPath: string, projectPath: string, approvals: readonly string[]): boolean {
  const target = comparable(linkedTarget(linkedPath, projectPath));
  const project = projectPath ? comparable(resolveDotSegments(projectPath)) : '';
  if (project && (target === project || target.startsWith(`${project}/`))) return true;
  return approvals.some((a) => comparable(resolveDotSegments(a)) === target);
}

export async function loadLinkedSkillApprovals(): Promise<string[]> {
  try {
    const store = await getAppStateStore();
    const value = await store.get<unknown>(LINKED_SKILL_APPROVALS_KEY);
    return Array.isArray(value) ? value.filter((v): v is string => typeof v === 'string') : [];
  } catch {
    // Without readable approvals nothing outside the project is read, which is the safe side.
    return [];
  }
}

export async function approveLinkedSkillPath(linkedPath: string, projectPath: string): Promise<void> {
  const store = await getAppStateStore();
  const target = linkedTarget(linkedPath, projectPath);
  const approvals = await loadLinkedSkillApprovals();
  if (approvals.some((a) => comparable(a) === comparable(target))) return;
  await store.set(LINKED_SKILL_APPROVALS_KEY, [...approvals, target]);
  await store.save();
}

export interface LinkedReadOptions {
  projectPath: string;
  /** Read from the settings when absent. */
  approvals?: readonly string[];
}

export async function readLinkedSkillContent(skill: WritingSkill, options: LinkedReadOptions): Promise<string> {
  if (skill.source !== 'linked' || !skill.linkedPath) return skill.content;
  const approvals = options.approvals ?? (await loadLinkedSkillApprovals());
  if (!isLinkedPathAllowed(skill.linkedPath, options.projectPath, approvals)) return '';
  const target = linkedTarget(skill.linkedPath, options.projectPath);
  if (/\.(md|txt|json)$/i.test(target)) {
    try {
      return await readFile(target);
    } catch {
      return '';
    }
  }
  let content: string;
  try {
    content = await readFile(joinPath(target, 'SKILL.md'));
  } catch {
    return '';
  }
  try {
    const entries = await listDirectory(joinPath(target, 'docs'), false);
    const texts: string[] = [];
    for (const entry of entries) {
      if (entry.is_dir || entry.name.startsWith('.') || !/\.md$/i.test(entry.name)) continue;
      try {
        texts.push(await readFile(joinPath(target, 'docs', entry.name)));
      } catch {
        // An unreadable extra document is left out; the rest still helps.
      }
    }
    if (texts.length > 0) content += `\n---\n# 附加文档\n---\n\n${texts.join('\n\n---\n\n')}`;
  } catch {
    // No docs folder (or no listing): the skill is its SKILL.md alone.
  }
  return content;
}

export async function resolveLinkedSkills(library: WritingSkillLibrary, projectPath: string): Promise<WritingSkillLibrary> {
  if (!library.skills.some((s) => s.source === 'linked')) return library;
  const approvals = await loadLinkedSkillApprovals();
  const skills = await Promise.all(
    library.skills.map(async (s) => (s.source === 'linked' ? { ...s, content: await readLinkedSkillContent(s, { projectPath, approvals }) } : s)),
  );
  return { ...library, skills };
}

// --- export and import --------------------------------------------------------------------------

export function exportWritingSkillJson(skill: WritingSkill): string {
  return JSON.stringify(
    {
      'kavi-skill': true,
      version: 1,
      name: skill.name,
      description: skill.description,
      kind: skill.kind,
      stages: skill.stages,
      modes: skill.modes,
      content: skill.content,
      priority: skill.priority,
      tags: skill.tags,
    },
    null,
    2,
  );
}

export function importWritingSkillJson(textIn: string, now: () => number = Date.now): WritingSkill | null {
  let parsed: unknown;
  try {
    parsed = JSON.parse(textIn);
  } catch {
    return null;
  }
  if (!isObject(parsed) || !trimmed(parsed.name) || !trimmed(parsed.content)) return null;
  const time = now();
  return normalizeWritingSkill({
    id: `skill:${time}`,
    name: parsed.name,
    description: typeof parsed.description === 'string' ? parsed.description : '',
    kind: Array.isArray(parsed.kind) ? parsed.kind : undefined,
    stages: Array.isArray(parsed.stages) ? parsed.stages : undefined,
    modes: Array.isArray(parsed.modes) ? parsed.modes : undefined,
    tags: Array.isArray(parsed.tags) ? parsed.tags : undefined,
    content: parsed.content,
    source: 'uploaded',
    priority: typeof parsed.priority === 'number' ? parsed.priority : undefined,
    createdAt: time,
    updatedAt: time,
  });
}
