// The per-project de-AI skill library: the six built-ins, the project's own skills and its edited
// copies of built-ins, kept in "de-ai-skills.json" at the project root. Every edit is a pure
// function from one configuration to a new one; saving is the only place that touches the disk,
// and saves of one project run one after another so a backup copy never interleaves with a write.
import { withKeyLock } from '../../lib/key-lock';
import { joinPath, normalizeComparablePath } from '../../lib/path-utils';
import { readFile, writeFile, writeFileAtomic } from '../fs';
import { BUILT_IN_DE_AI_SKILLS, DEFAULT_DE_AI_SKILL_ID, type DeAiSkill } from './de-ai-builtins';
import { normalizeWritingSkill, type WritingSkill } from './writing-skill';

export { BUILT_IN_DE_AI_SKILLS, DEFAULT_DE_AI_SKILL_ID, type DeAiSkill };

export const DE_AI_SKILLS_FILE = 'de-ai-skills.json';
export const DE_AI_SKILLS_BACKUP_FILE = 'de-ai-skills.backup.json';
export const LEGACY_DE_AI_SKILL_FILE = 'de-ai-skill.txt';
export const LEGACY_DE_AI_SKILL_ID = 'project:legacy-de-ai-skill';

export interface DeAiSkillConfig {
  version: 1;
  defaultSkillId: string;
  disabledSkillIds: string[];
  projectSkills: DeAiSkill[];
  builtInSkillOverrides: DeAiSkill[];
  lastChapterDeAiSkillId: string | null;
}

export class DeAiSkillConfigCorruptError extends Error {
  readonly configPath: string;
  constructor(configPath: string) {
    super(`技能库配置文件损坏：${configPath}`);
    this.name = 'DeAiSkillConfigCorruptError';
    this.configPath = configPath;
  }
}

export function isDeAiSkillConfigCorruptError(error: unknown): boolean {
  if (error instanceof DeAiSkillConfigCorruptError) return true;
  const message = error instanceof Error ? error.message : typeof error === 'string' ? error : '';
  return message.startsWith('技能库配置文件损坏');
}

const BUILT_IN_BY_ID = new Map(BUILT_IN_DE_AI_SKILLS.map((s) => [s.id, s]));

export function defaultDeAiSkillConfig(): DeAiSkillConfig {
  return {
    version: 1,
    defaultSkillId: DEFAULT_DE_AI_SKILL_ID,
    disabledSkillIds: [],
    projectSkills: [],
    builtInSkillOverrides: [],
    lastChapterDeAiSkillId: null,
  };
}

const isObject = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const text = (v: unknown): string => (typeof v === 'string' ? v.trim() : '');

function times(raw: Record<string, unknown>, now: number): Pick<DeAiSkill, 'createdAt' | 'updatedAt'> {
  return {
    createdAt: typeof raw.createdAt === 'number' ? raw.createdAt : now,
    updatedAt: typeof raw.updatedAt === 'number' ? raw.updatedAt : now,
  };
}

export function normalizeDeAiSkillConfig(value: unknown, now: () => number = Date.now): DeAiSkillConfig {
  const raw = isObject(value) ? value : {};
  const stamp = now();
  const projectSkills: DeAiSkill[] = [];
  for (const entry of Array.isArray(raw.projectSkills) ? raw.projectSkills : []) {
    if (!isObject(entry)) continue;
    const name = text(entry.name);
    const content = text(entry.content);
    if (!name || !content) continue;
    const id = typeof entry.id === 'string' && (entry.id.startsWith('project:') || entry.id.startsWith('legacy:')) ? entry.id : `project:${stamp}`;
    projectSkills.push({
      id,
      name,
      description: typeof entry.description === 'string' ? entry.description : '',
      templateId: typeof entry.templateId === 'string' ? entry.templateId : 'custom',
      content,
      source: entry.source === 'legacy' ? 'legacy' : 'project',
      ...times(entry, stamp),
    });
  }
  const builtInSkillOverrides: DeAiSkill[] = [];
  for (const entry of Array.isArray(raw.builtInSkillOverrides) ? raw.builtInSkillOverrides : []) {
    if (!isObject(entry) || typeof entry.id !== 'string') continue;
    const base = BUILT_IN_BY_ID.get(entry.id);
    if (!base || builtInSkillOverrides.some((o) => o.id === base.id)) continue;
    builtInSkillOverrides.push({
      ...base,
      name: text(entry.name) || base.name,
      content: text(entry.content) || base.content,
      description: typeof entry.description === 'string' ? entry.description : base.description,
      source: 'built-in',
      ...times(entry, stamp),
    });
  }
  const disabledSkillIds: string[] = [];
  for (const item of Array.isArray(raw.disabledSkillIds) ? raw.disabledSkillIds : []) {
    const id = text(item);
    if (id && !disabledSkillIds.includes(id)) disabledSkillIds.push(id);
  }
  const known = new Set<string>([...BUILT_IN_BY_ID.keys(), ...projectSkills.map((s) => s.id)]);
  const defaultSkillId = typeof raw.defaultSkillId === 'string' && known.has(raw.defaultSkillId) ? raw.defaultSkillId : DEFAULT_DE_AI_SKILL_ID;
  const last = raw.lastChapterDeAiSkillId;
  const lastChapterDeAiSkillId = typeof last === 'string' && known.has(last) && !disabledSkillIds.includes(last) ? last : null;
  return { version: 1, defaultSkillId, disabledSkillIds, projectSkills, builtInSkillOverrides, lastChapterDeAiSkillId };
}

export function listAllDeAiSkills(config: DeAiSkillConfig): DeAiSkill[] {
  const overrides = new Map(config.builtInSkillOverrides.map((o) => [o.id, o]));
  return [...config.projectSkills, ...BUILT_IN_DE_AI_SKILLS.map((b) => overrides.get(b.id) ?? b)];
}

export function listEnabledDeAiSkills(config: DeAiSkillConfig): DeAiSkill[] {
  return listAllDeAiSkills(config).filter((s) => !config.disabledSkillIds.includes(s.id));
}

/** null asks for no skill; an absent id means the project's default. */
export function resolveDeAiSkill(config: DeAiSkillConfig, id?: string | null): DeAiSkill | null {
  if (id === null) return null;
  const enabled = listEnabledDeAiSkills(config);
  if (enabled.length === 0) return null;
  const wanted = id === undefined ? config.defaultSkillId : id;
  return enabled.find((s) => s.id === wanted) ?? enabled[0];
}

const NEW_SKILL_CONTENT = [
  '# de-AI-writing',
  '',
  '## 自定义去AI味规则',
  '',
  '在这里填写这个 Skill 的适用场景、AI味识别标准、改写步骤和输出要求。',
  '',
  '默认只输出处理后的正文。不要输出解释、分析或修改说明。',
].join('\n');

export function createCustomDeAiSkill(config: DeAiSkillConfig, time: number = Date.now()): DeAiSkillConfig {
  const skill: DeAiSkill = {
    id: `project:${time}`,
    name: '新建去AI味 Skill',
    description: '',
    templateId: 'custom',
    content: NEW_SKILL_CONTENT,
    source: 'project',
    createdAt: time,
    updatedAt: time,
  };
  return normalizeDeAiSkillConfig({ ...config, projectSkills: [skill, ...config.projectSkills], defaultSkillId: skill.id }, () => time);
}

export interface DeAiSkillChanges {
  name?: string;
  description?: string;
  content?: string;
}

export function updateDeAiSkill(config: DeAiSkillConfig, id: string, changes: DeAiSkillChanges, time: number = Date.now()): DeAiSkillConfig {
  const base = normalizeDeAiSkillConfig(config, () => time);
  if (!id.startsWith('built-in:')) {
    if (!base.projectSkills.some((s) => s.id === id)) return base;
    const projectSkills = base.projectSkills.map((s) => (s.id === id ? { ...s, ...changes, source: 'project' as const, updatedAt: time } : s));
    return normalizeDeAiSkillConfig({ ...base, projectSkills }, () => time);
  }
  const builtIn = BUILT_IN_BY_ID.get(id);
  if (!builtIn) return base;
  const existing = base.builtInSkillOverrides.find((o) => o.id === id);
  const current = existing ?? builtIn;
  const override: DeAiSkill = {
    ...current,
    ...changes,
    id,
    source: 'built-in',
    createdAt: existing?.createdAt ?? time,
    updatedAt: time,
  };
  return normalizeDeAiSkillConfig(
    { ...base, builtInSkillOverrides: [override, ...base.builtInSkillOverrides.filter((o) => o.id !== id)] },
    () => time,
  );
}

export function resetBuiltInDeAiSkill(config: DeAiSkillConfig, id: string): DeAiSkillConfig {
  return normalizeDeAiSkillConfig({ ...config, builtInSkillOverrides: config.builtInSkillOverrides.filter((o) => o.id !== id) });
}

export function setDefaultDeAiSkill(config: DeAiSkillConfig, id: string): DeAiSkillConfig {
  if (!listEnabledDeAiSkills(config).some((s) => s.id === id)) return normalizeDeAiSkillConfig(config);
  return normalizeDeAiSkillConfig({ ...config, defaultSkillId: id });
}

export function setLastChapterDeAiSkill(config: DeAiSkillConfig, id: string | null): DeAiSkillConfig {
  const ok = id !== null && listEnabledDeAiSkills(config).some((s) => s.id === id);
  return normalizeDeAiSkillConfig({ ...config, lastChapterDeAiSkillId: ok ? id : null });
}

export function deleteProjectDeAiSkill(config: DeAiSkillConfig, id: string): DeAiSkillConfig {
  if (!id.startsWith('project:')) return normalizeDeAiSkillConfig(config);
  const next: DeAiSkillConfig = { ...config, projectSkills: config.projectSkills.filter((s) => s.id !== id) };
  if (config.defaultSkillId === id) next.defaultSkillId = listEnabledDeAiSkills(next)[0]?.id ?? DEFAULT_DE_AI_SKILL_ID;
  return normalizeDeAiSkillConfig(next);
}

export function deAiSkillToWritingSkill(skill: DeAiSkill): WritingSkill {
  return normalizeWritingSkill({
    id: skill.id,
    name: skill.name,
    description: skill.description,
    content: skill.content,
    kind: ['style'],
    stages: ['rewrite', 'output'],
    modes: ['fast', 'standard', 'strict'],
    source: skill.source === 'built-in' ? 'built-in' : 'project',
    priority: 50,
    tags: [],
    categoryId: '',
    createdAt: skill.createdAt,
    updatedAt: skill.updatedAt,
  });
}

// --- storage ------------------------------------------------------------------------------------

export function deAiSkillsPath(projectPath: string): string {
  return joinPath(projectPath, DE_AI_SKILLS_FILE);
}

function serialize(config: DeAiSkillConfig): string {
  return JSON.stringify(normalizeDeAiSkillConfig(config), null, 2);
}

export async function loadDeAiSkillConfig(projectPath: string | null | undefined): Promise<DeAiSkillConfig> {
  if (!projectPath) return defaultDeAiSkillConfig();
  const path = deAiSkillsPath(projectPath);
  let stored: string | null = null;
  try {
    stored = await readFile(path);
  } catch {
    // An unreadable (usually missing) library means the project predates it: the legacy file decides.
  }
  if (stored !== null) {
    let parsed: unknown;
    try {
      parsed = JSON.parse(stored);
    } catch {
      throw new DeAiSkillConfigCorruptError(path);
    }
    return normalizeDeAiSkillConfig(parsed);
  }
  let legacy = '';
  try {
    legacy = (await readFile(joinPath(projectPath, LEGACY_DE_AI_SKILL_FILE))).trim();
  } catch {
    // No legacy rules either: the defaults stand.
  }
  if (!legacy) return defaultDeAiSkillConfig();
  return normalizeDeAiSkillConfig({
    defaultSkillId: LEGACY_DE_AI_SKILL_ID,
    projectSkills: [
      {
        id: LEGACY_DE_AI_SKILL_ID,
        name: '旧版自定义去AI味 Skill',
        description: '从旧版 de-ai-skill.txt 读取的项目规则。',
        templateId: 'legacy',
        content: legacy,
        source: 'legacy',
      },
    ],
  });
}

async function writeWithBackup(projectPath: string, config: DeAiSkillConfig): Promise<void> {
  const textOut = serialize(config);
  const path = deAiSkillsPath(projectPath);
  try {
    const current = await readFile(path);
    JSON.parse(current);
    await writeFile(joinPath(projectPath, DE_AI_SKILLS_BACKUP_FILE), current);
  } catch {
    // No readable, well-formed current file (or the copy failed): the last good backup stays as it is.
  }
  await writeFileAtomic(path, textOut);
}

export function saveDeAiSkillConfig(projectPath: string, config: DeAiSkillConfig): Promise<void> {
  return withKeyLock(`de-ai-skills:${normalizeComparablePath(projectPath)}`, () => writeWithBackup(projectPath, config));
}

export async function restoreDeAiSkillConfigFromBackup(projectPath: string): Promise<DeAiSkillConfig> {
  const backupPath = joinPath(projectPath, DE_AI_SKILLS_BACKUP_FILE);
  const stored = await readFile(backupPath);
  let parsed: unknown;
  try {
    parsed = JSON.parse(stored);
  } catch {
    throw new Error(`技能库备份文件损坏：${backupPath}`);
  }
  const config = normalizeDeAiSkillConfig(parsed);
  await writeFileAtomic(deAiSkillsPath(projectPath), serialize(config));
  return config;
}

export async function recreateDeAiSkillConfig(projectPath: string): Promise<DeAiSkillConfig> {
  const config = defaultDeAiSkillConfig();
  await writeFileAtomic(deAiSkillsPath(projectPath), serialize(config));
  return config;
}

export interface DeAiSkillForUse {
  skill: DeAiSkill | null;
  warning: string;
}

/** For a de-AI run or a chat turn: never fails; the caller goes on without a skill and shows the warning. */
export async function loadDeAiSkillForUse(projectPath: string, id?: string | null): Promise<DeAiSkillForUse> {
  try {
    const config = await loadDeAiSkillConfig(projectPath);
    return { skill: resolveDeAiSkill(config, id), warning: '' };
  } catch (error) {
    if (isDeAiSkillConfigCorruptError(error)) {
      return { skill: null, warning: '去AI味配置损坏，本次未应用去AI味 Skill，请到技能库恢复配置' };
    }
    return { skill: null, warning: '读取去AI味技能失败，本次未应用去AI味 Skill' };
  }
}
