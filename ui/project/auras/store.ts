// A project's custom auras and bindings in ".kavi/character-aura.json", the characters of the novel
// that may be bound, and the reading of an aura's documents. Changes of one project run one after
// another, each reading the file afresh, so overlapping changes never lose each other; a store
// file that exists but cannot be read or parsed is never replaced.
import { cleanNameText, fitSegment } from '../safe-paths';
import { withKeyLock } from '../../lib/key-lock';
import { normalizePath, joinPath, isAbsolutePath, isPathInside } from '../../lib/path-utils';
import { parseFrontmatter } from '../../lib/frontmatter';
import { hasShellBackend } from '../../llm/shell-env';
import { catalogueFolder, catalogueOf, type CatalogueData } from '../catalogue';
import { createDirectory, fileExists, getExecutableDir, getResourceDir, listDirectory, readFile, writeFileAtomic, type DirEntryInfo } from '../fs';
import { workspaceServices } from '../workspace-services';
import { useWikiStore } from '../wiki-store';
import { auraModel } from './aura-model';
import {
  BUILT_IN_CHARACTER_AURAS,
  CHARACTER_AURA_RESEARCH_STAGES,
  normalizeNameKey,
  type CharacterAura,
  type CharacterAuraBinding,
  type CharacterAuraStore,
} from './records';

export const STORE_FILE = '.kavi/character-aura.json';
export const CUSTOM_AURA_FOLDER = '.kavi/character-auras';
export const DAMAGED_STORE_MESSAGE = '角色灵魂配置文件损坏，请先修复或移走 .kavi/character-aura.json';
export const FOLDER_OUTSIDE_PROJECT_MESSAGE = '灵魂文件夹不在项目内';

function storePath(projectPath: string): string {
  return joinPath(normalizePath(projectPath), STORE_FILE);
}

function storeFromParsed(parsed: unknown): CharacterAuraStore {
  const obj = parsed && typeof parsed === 'object' ? (parsed as Record<string, unknown>) : {};
  return {
    customAuras: Array.isArray(obj.customAuras) ? (obj.customAuras as CharacterAura[]) : [],
    bindings: Array.isArray(obj.bindings) ? (obj.bindings as CharacterAuraBinding[]) : [],
  };
}

export async function loadCharacterAuraStore(projectPath: string): Promise<CharacterAuraStore> {
  try {
    return storeFromParsed(JSON.parse(await readFile(storePath(projectPath))));
  } catch {
    // Lists treat a missing or damaged file as no auras; changes refuse a damaged one (below).
    return { customAuras: [], bindings: [] };
  }
}

/** The store as a change must see it: empty only when the file is truly absent. */
async function loadStoreForChange(projectPath: string): Promise<CharacterAuraStore> {
  const path = storePath(projectPath);
  let text: string;
  try {
    text = await readFile(path);
  } catch {
    let exists = true;
    try {
      exists = await fileExists(path);
    } catch {
      exists = true;
    }
    if (exists) throw new Error(DAMAGED_STORE_MESSAGE);
    return { customAuras: [], bindings: [] };
  }
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    throw new Error(DAMAGED_STORE_MESSAGE);
  }
  if (!parsed || typeof parsed !== 'object' || Array.isArray(parsed)) throw new Error(DAMAGED_STORE_MESSAGE);
  return storeFromParsed(parsed);
}

export async function saveCharacterAuraStore(projectPath: string, store: CharacterAuraStore): Promise<void> {
  await createDirectory(joinPath(normalizePath(projectPath), '.kavi'));
  await writeFileAtomic(storePath(projectPath), JSON.stringify({ customAuras: store.customAuras, bindings: store.bindings }, null, 2));
}

/** Runs one change of a project's store after the ones before it; each reads the file afresh. */
export function changeCharacterAuraStore<T>(
  projectPath: string,
  change: (store: CharacterAuraStore) => Promise<{ store: CharacterAuraStore; result: T }> | { store: CharacterAuraStore; result: T },
): Promise<T> {
  return withKeyLock(`character-auras:${normalizePath(projectPath)}`, async () => {
    const loaded = await loadStoreForChange(projectPath);
    const { store, result } = await change(loaded);
    await saveCharacterAuraStore(projectPath, store);
    return result;
  });
}

export async function listCharacterAuras(projectPath: string): Promise<CharacterAura[]> {
  const store = await loadCharacterAuraStore(projectPath);
  return [...BUILT_IN_CHARACTER_AURAS, ...store.customAuras];
}

export async function getCharacterAuraBindings(projectPath: string): Promise<CharacterAuraBinding[]> {
  return (await loadCharacterAuraStore(projectPath)).bindings;
}

export function deleteCustomCharacterAura(projectPath: string, auraId: string): Promise<CharacterAuraStore> {
  return changeCharacterAuraStore(projectPath, (store) => {
    const next = {
      customAuras: store.customAuras.filter((a) => a.id !== auraId),
      bindings: store.bindings.filter((b) => b.auraId !== auraId),
    };
    return { store: next, result: next };
  });
}

export function bindCharacterAura(projectPath: string, binding: CharacterAuraBinding): Promise<CharacterAuraStore> {
  return changeCharacterAuraStore(projectPath, async (store) => {
    const known = BUILT_IN_CHARACTER_AURAS.some((a) => a.id === binding.auraId) || store.customAuras.some((a) => a.id === binding.auraId);
    if (!known) throw new Error('请选择有效的角色灵魂');
    const characterName = (binding.characterName ?? '').trim();
    if (!(await isBindableCharacter(projectPath, characterName))) throw new Error('请先在大纲中添加人物小传或人物设定，再绑定角色灵魂');
    const next: CharacterAuraBinding = { ...binding, characterName };
    const at = store.bindings.findIndex((b) => b.characterName === characterName);
    const bindings = [...store.bindings];
    if (at >= 0) bindings[at] = next;
    else bindings.push(next);
    const updated = { customAuras: store.customAuras, bindings };
    return { store: updated, result: updated };
  });
}

export function unbindCharacterAura(projectPath: string, characterName: string, auraId?: string): Promise<CharacterAuraStore> {
  const name = (characterName ?? '').trim();
  return changeCharacterAuraStore(projectPath, (store) => {
    const bindings = store.bindings.filter((b) => !(b.characterName === name && (auraId === undefined || b.auraId === auraId)));
    const updated = { customAuras: store.customAuras, bindings };
    return { store: updated, result: updated };
  });
}

// --- characters that may be bound --------------------------------------------------------------

export const NON_NAME_HEADINGS = ['人物小传', '人物设定', '角色设定', '角色小传', '主要人物', '配角', '人物关系', '角色关系', '总大纲', '章节细纲'];

function acceptName(candidate: string): string | null {
  const name = (candidate ?? '').trim();
  if (!name || Array.from(name).length > 40 || NON_NAME_HEADINGS.includes(name)) return null;
  return name;
}

async function walkMarkdown(folder: string): Promise<string[]> {
  let entries: DirEntryInfo[];
  try {
    entries = await listDirectory(folder);
  } catch {
    return [];
  }
  const out: string[] = [];
  const visit = async (list: DirEntryInfo[]) => {
    for (const e of list) {
      if (e.is_dir) {
        if (e.children) await visit(e.children);
        else {
          try {
            await visit(await listDirectory(e.path));
          } catch {
            // A folder that cannot be listed is skipped.
          }
        }
      } else if (/\.md$/i.test(e.name)) out.push(normalizePath(e.path));
    }
  };
  await visit(entries);
  return out;
}

export function pageTitle(text: string, path: string): string {
  const lines = text.split(/\r?\n/);
  const titleLine = lines.find((l) => l.startsWith('title:'));
  if (titleLine !== undefined) return titleLine.slice(6).trim().replace(/^["']|["']$/g, '').trim();
  const heading = lines.find((l) => l.startsWith('# '));
  if (heading !== undefined) return heading.slice(2).trim();
  const name = path.slice(path.lastIndexOf('/') + 1);
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(0, dot) : name;
}

function tagsOf(value: unknown): string[] {
  const raw = Array.isArray(value) ? value.map(String) : typeof value === 'string' ? value.split(',') : [];
  return raw.map((t) => t.trim().toLowerCase());
}

/** The entity pages that may be characters: those the catalogue lists as entities tagged
 * "character" (and any it could not read), so ten thousand pages are not read to find a few; the
 * page's own check below still decides. Without a catalogue every entity page is a candidate. */
async function characterEntityCandidates(root: string): Promise<string[]> {
  let data: CatalogueData;
  try {
    data = await catalogueOf(root);
  } catch {
    return walkMarkdown(`${root}/wiki/entities`);
  }
  return catalogueFolder(data, 'wiki/entities')
    // A page whose tags the list reader cannot read (a plain "a, b" string) is read to be sure.
    .filter((e) => e.unreadable || (e.type === 'entity' && (e.tags.length === 0 || e.tags.some((t) => t.trim().toLowerCase() === 'character'))))
    .map((e) => e.path);
}

export async function listBindableNovelCharacters(projectPath: string): Promise<string[]> {
  const root = normalizePath(projectPath).replace(/\/+$/, '');
  const names = new Set<string>();
  const add = (candidate: string) => {
    const name = acceptName(candidate);
    if (name) names.add(name);
  };
  for (const file of await characterEntityCandidates(root)) {
    let text: string;
    try {
      text = await readFile(file);
    } catch {
      continue;
    }
    const fm = parseFrontmatter(text).frontmatter;
    if (fm && fm.type === 'entity' && tagsOf(fm.tags).includes('character')) add(pageTitle(text, file));
  }
  const outlines = `${root}/wiki/outlines`;
  for (const file of await walkMarkdown(outlines)) {
    let text: string;
    try {
      text = await readFile(file);
    } catch {
      continue;
    }
    const title = pageTitle(text, file);
    // The path inside the outline folder decides, so a project folder whose own name holds 人物
    // does not make every outline a character outline.
    const inner = file.startsWith(`${outlines}/`) ? file.slice(outlines.length + 1) : file;
    const isCharacterOutline =
      /人物|角色/.test(inner) || /人物|角色/.test(title) || /^outline_category:\s*characters\s*$/m.test(text);
    if (!isCharacterOutline) continue;
    const found = await extractCharacterNames(text);
    if (found.length) found.forEach(add);
    else add(title);
  }
  return [...withoutRoleNotes(names)].sort(new Intl.Collator('zh-CN').compare);
}

const ROLE_NOTE = /^(.+?)\s*[（(][^（）()]{1,12}[）)]$/;

/**
 * One name per character: "沈青崖（主角）" from a cast list and the page "沈青崖" are one person,
 * offered once by the bare name. A note whose bare name is not there stays as it was written.
 */
function withoutRoleNotes(names: ReadonlySet<string>): Set<string> {
  const out = new Set<string>();
  for (const name of names) {
    const bare = ROLE_NOTE.exec(name)?.[1];
    if (!bare || !names.has(bare)) out.add(name);
  }
  return out;
}

export async function extractCharacterNames(text: string): Promise<string[]> {
  const byModel = await extractNamesWithModel(text);
  return byModel.length ? byModel : extractNamesFromHeadings(text);
}

const EXTRACT_SYSTEM = '你是一个专业的小说人物名称提取助手。只输出人物姓名，每行一个。';

function extractPrompt(text: string): string {
  return [
    '请从以下小说大纲/人物设定文本中，提取所有真实的小说人物姓名。',
    '',
    '要求：',
    '1. 只提取真实的人物姓名（如"林烬"、"苏澜"、"杨妙萍"），不要提取章节标题、说明文字、序号等',
    '2. 不要提取"用途说明"、"关键任务卡"、"一句话总结"等非人物名称',
    '3. 每行输出一个人物姓名，不要编号，不要任何额外说明',
    '4. 如果文本中没有明确的人物姓名，输出"无"',
    '',
    '文本内容：',
    text.slice(0, 6000),
  ].join('\n');
}

export async function extractNamesWithModel(text: string): Promise<string[]> {
  try {
    const model = auraModel();
    const config = model.usableConfig();
    if (!config) return [];
    const controller = new AbortController();
    const timer = setTimeout(() => controller.abort(), 30_000);
    let answer = '';
    try {
      await model.stream(
        config,
        [
          { role: 'system', content: EXTRACT_SYSTEM },
          { role: 'user', content: extractPrompt(text) },
        ],
        {
          onToken: (t) => {
            answer += t;
          },
          onDone: () => {},
          // A reported error keeps what arrived so far.
          onError: () => {},
        },
        controller.signal,
      );
    } finally {
      clearTimeout(timer);
    }
    return answer
      .split(/\r?\n/)
      .map((l) => l.replace(/^[\d.、\s-]+/, '').trim())
      .filter((l) => {
        const n = Array.from(l).length;
        return n >= 1 && n <= 20 && l !== '无';
      });
  } catch {
    return [];
  }
}

const EXACT_NON_NAMES = ['用途说明', '关键任务卡', '一句话总结', '核心冲突', '故事梗概', '世界观设定', '能力体系', '时间线', '章节细纲', '分卷规划'];

function excludedHeading(title: string): boolean {
  return (
    /(总览|整体状态|关系|线|小队|残部)$/.test(title) ||
    /^\d+[.、\s]/.test(title) ||
    /^第[零〇一二三四五六七八九十百千万两\d]+[章节部]/.test(title) ||
    EXACT_NON_NAMES.includes(title)
  );
}

export function extractNamesFromHeadings(text: string): string[] {
  const re = /^(#{2,6})\s+(.+)$/gm;
  const headings: Array<{ level: number; title: string; start: number; end: number }> = [];
  for (let m = re.exec(text); m; m = re.exec(text)) {
    const title = m[2].split(/[：:]/)[0].trim();
    headings.push({ level: m[1].length, title, start: m.index, end: m.index + m[0].length });
  }
  if (!headings.length) return [];
  const counts = new Map<number, number>();
  for (const h of headings) counts.set(h.level, (counts.get(h.level) ?? 0) + 1);
  const level = [2, 3, 4, 5, 6].find((l) => (counts.get(l) ?? 0) >= 2) ?? Math.min(...headings.map((h) => h.level));
  const chosen = headings.filter((h) => h.level === level);
  const out: string[] = [];
  chosen.forEach((h, i) => {
    const body = text.slice(h.end, i + 1 < chosen.length ? chosen[i + 1].start : text.length);
    if (!h.title || NON_NAME_HEADINGS.includes(h.title) || excludedHeading(h.title) || body.includes('性格与群像定位')) return;
    const name = acceptName(h.title);
    if (name && !out.includes(name)) out.push(name);
  });
  return out;
}

export async function isBindableCharacter(projectPath: string, name: string): Promise<boolean> {
  const key = normalizeNameKey(name);
  if ((await listBindableNovelCharacters(projectPath)).some((n) => normalizeNameKey(n) === key)) return true;
  const searchWiki = workspaceServices().searchWiki;
  if (!searchWiki || !name) return false;
  let hits: Awaited<ReturnType<typeof searchWiki>>;
  try {
    hits = await searchWiki(projectPath, `${name} 人物小传 人物设定`);
  } catch {
    return false;
  }
  const mentions = (text: string) => /人物小传|人物设定/.test(text) && text.includes(name);
  for (const hit of hits) {
    if (mentions(`${hit.title ?? ''}\n${hit.snippet ?? ''}`)) return true;
    try {
      if (mentions(await readFile(hit.path))) return true;
    } catch {
      // A page that cannot be read is skipped.
    }
  }
  return false;
}

// --- documents of an aura ----------------------------------------------------------------------

/** Resolves "." and ".." segments of a slash path; null when ".." climbs above its start. */
function collapse(path: string): string | null {
  const abs = path.startsWith('/');
  const out: string[] = [];
  for (const seg of path.split('/')) {
    if (!seg || seg === '.') continue;
    if (seg === '..') {
      if (!out.length) return null;
      out.pop();
    } else out.push(seg);
  }
  const drive = /^[A-Za-z]:$/.test(out[0] ?? '');
  return (abs && !drive ? '/' : '') + out.join('/');
}

/** Where a custom aura's documents may live: a folder inside the project's aura folder, else null. */
export function confinedCustomFolder(skillFolder: string, projectPath: string | undefined): string | null {
  if (!projectPath) return null;
  const project = normalizePath(projectPath).replace(/\/+$/, '');
  const raw = normalizePath(skillFolder);
  const resolved = collapse(isAbsolutePath(raw) ? raw : `${project}/${raw}`);
  const base = collapse(`${project}/${CUSTOM_AURA_FOLDER}`);
  if (!resolved || !base || resolved === base || !isPathInside(resolved, base)) return null;
  return resolved;
}

/** A built-in's folder: relative, without "..", or null. */
function confinedBuiltInFolder(skillFolder: string): string | null {
  const raw = normalizePath(skillFolder);
  if (!raw || isAbsolutePath(raw) || /^[A-Za-z]:/.test(raw) || raw.split('/').some((s) => s === '..')) return null;
  return raw;
}

function documentRelPath(fileName: string | null): string {
  return fileName === null ? 'SKILL.md' : `references/research/${fileName}`;
}

async function baseFolders(projectPath: string | undefined): Promise<string[]> {
  const bases: string[] = [];
  if (projectPath) bases.push(normalizePath(projectPath));
  if (hasShellBackend()) {
    const tryGet = async (get: () => Promise<string>) => {
      try {
        return normalizePath(await get());
      } catch {
        return '';
      }
    };
    const exe = await tryGet(getExecutableDir);
    if (exe) {
      bases.push(exe, joinPath(exe, '_up_'));
      const parent = exe.replace(/\/+$/, '').replace(/\/[^/]*$/, '');
      if (parent && parent !== exe) bases.push(parent);
    }
    const res = await tryGet(getResourceDir);
    if (res) bases.push(res, joinPath(res, '_up_'));
  }
  return bases.filter((b, i) => b && bases.indexOf(b) === i);
}

/**
 * Reads one document of an aura. `projectPath` adds the project to the base folders as the load
 * operations allow; `ownerProject` is the project a custom aura's folder must lie in.
 */
export async function readAuraDocument(
  aura: CharacterAura,
  fileName: string | null,
  projectPath: string | undefined,
  ownerProject: string | undefined,
): Promise<string> {
  const rel = documentRelPath(fileName);
  if (!aura.builtIn) {
    const folder = confinedCustomFolder(aura.skillFolder ?? '', ownerProject);
    if (!folder) throw new Error(FOLDER_OUTSIDE_PROJECT_MESSAGE);
    return readFile(joinPath(folder, rel));
  }
  const folder = confinedBuiltInFolder(aura.skillFolder ?? '');
  if (!folder) throw new Error(FOLDER_OUTSIDE_PROJECT_MESSAGE);
  let firstError: unknown = new Error(`无法读取 ${joinPath(folder, rel)}`);
  let first = true;
  for (const base of await baseFolders(projectPath)) {
    try {
      return await readFile(joinPath(base, folder, rel));
    } catch (err) {
      if (first) firstError = err;
      first = false;
    }
  }
  throw firstError;
}

function currentProjectPath(): string | undefined {
  return useWikiStore.getState().project?.path ?? undefined;
}

export async function loadCharacterAuraSkillDocument(aura: CharacterAura, projectPath?: string): Promise<string> {
  if (!aura.skillFolder) return '';
  return readAuraDocument(aura, null, projectPath, projectPath ?? currentProjectPath());
}

export async function loadCharacterAuraResearchDocument(aura: CharacterAura, fileName: string, projectPath?: string): Promise<string> {
  if (!aura.skillFolder) return '';
  if (!CHARACTER_AURA_RESEARCH_STAGES.some((s) => s.fileName === fileName)) throw new Error(`未知的研究文件：${fileName}`);
  return readAuraDocument(aura, fileName, projectPath, projectPath ?? currentProjectPath());
}

/** The folder of a new custom aura, from its id and name; a long name is cut (with a hash of
 * it) so that the folder's name fits the 255-byte limit. */
export function customAuraFolder(projectPath: string, id: string, name: string): string {
  const slug = cleanNameText(name ?? '')
    .toLowerCase()
    .replace(/[^a-z0-9\u4e00-\u9fa5]+/g, '-')
    .replace(/^-+|-+$/g, '');
  const folder = slug ? fitSegment(`${id}-${slug}`, '-perspective', { hashOf: name }) : `${id}-perspective`;
  return joinPath(normalizePath(projectPath), CUSTOM_AURA_FOLDER, folder);
}

export function newCustomAuraId(now: number): string {
  return `custom-${now}-${Math.random().toString(36).slice(2, 8)}`;
}
