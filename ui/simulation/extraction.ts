// "全维度内容提取": everything the novel already holds about its story, gathered into one record
// before a framework is generated: outline, soul document, the latest chapters with their
// snapshot summaries, story memory, characters with their auras, world rules and power system.
// Every source that cannot be read gives an empty value; only a thrown model call fails it.
import { parseFrontmatter } from '../lib/frontmatter';
import { isPathInside, joinPath, normalizePath } from '../lib/path-utils';
import type { LlmConfig } from '../llm';
import { listDirectory, readFile, readFiles, type DirEntryInfo } from '../project/fs';
import { catalogueUpToDate, chapterEntries } from '../project/catalogue';
import { readSoulDoc } from '../project/profiles/soul-doc';
import { getCharacterAuraBindings, listCharacterAuras, loadCharacterAuraSkillDocument } from '../project/auras/store';
import type { CharacterAura } from '../project/auras/records';
import { formatCharacterStates, listTimelineEntries, loadCharacterStates, loadCognitionState, type CognitionState } from '../memory/derived';
import { loadForeshadowingTracker } from '../memory/foreshadowing';
import { loadSnapshot } from '../memory/snapshot-store';
import type { ChapterContent, ExtractedCharacter, ExtractionResult } from './records';
import { collectStream, type SimDeps } from './model-calls';

const COLLATOR = new Intl.Collator('zh-CN', { numeric: true });

export const WORLD_RULE_KEYWORDS = ['世界规则', '世界法则', '世界观设定', '世界设定', '设定规则', '法则体系', '世界规则设定'];
export const POWER_SYSTEM_KEYWORDS = ['力量体系', '修炼体系', '能力体系', '战力体系', '魔法体系', '超凡体系', '力量设定', '修炼设定'];

const HEADING = /^#{1,6}\s/;

/** The first non-empty section under a heading whose text holds one of the keywords. */
export function sectionByKeywords(outline: string, keywords: readonly string[]): string {
  const lines = outline.split(/\r?\n/);
  const keys = keywords.map((k) => k.toLowerCase());
  for (let i = 0; i < lines.length; i++) {
    if (!HEADING.test(lines[i])) continue;
    const heading = lines[i].toLowerCase();
    if (!keys.some((k) => heading.includes(k))) continue;
    let end = i + 1;
    while (end < lines.length && !HEADING.test(lines[end])) end++;
    const text = lines.slice(i + 1, end).join('\n').trim();
    if (text) return text;
  }
  return '';
}

async function listSorted(folder: string, suffix: RegExp): Promise<DirEntryInfo[]> {
  try {
    const entries = await listDirectory(folder, { maxDepth: 1 });
    return entries.filter((e) => !e.is_dir && suffix.test(e.name)).sort((a, b) => COLLATOR.compare(a.name, b.name));
  } catch {
    return [];
  }
}

async function readOrEmpty(path: string): Promise<string> {
  try {
    return await readFile(path);
  } catch {
    return '';
  }
}

const first = (v: unknown): unknown => (Array.isArray(v) ? v[0] : v);

async function readOutline(project: string): Promise<string> {
  const files = await listSorted(joinPath(project, 'wiki', 'outlines'), /\.md$/i);
  const texts: string[] = [];
  for (const f of await readFiles(project, files.map((f) => f.path))) if ('text' in f) texts.push(f.text);
  return texts.join('\n\n---\n\n');
}

/**
 * The last n chapters by their front-matter number; files without one are ignored. The numbers
 * come from the project catalogue, so only the n chapters kept are read.
 */
async function readChapters(project: string, n: number): Promise<ChapterContent[]> {
  if (n <= 0) return [];
  let numbered: Array<{ path: string; name: string; chapterNumber: number }>;
  try {
    const data = await catalogueUpToDate(project);
    numbered = chapterEntries(data)
      .filter((e) => /\.md$/i.test(e.rel) && e.chapterNumber !== null && Number.isFinite(e.chapterNumber))
      .map((e) => ({ path: e.path, name: e.rel.slice(e.rel.lastIndexOf('/') + 1), chapterNumber: e.chapterNumber as number }));
  } catch {
    numbered = [];
  }
  numbered.sort((a, b) => a.chapterNumber - b.chapterNumber);
  const kept = numbered.slice(-n);
  const read = await readFiles(project, kept.map((c) => c.path));
  const chapters: ChapterContent[] = [];
  for (let i = 0; i < kept.length; i++) {
    const r = read[i];
    if (!('text' in r)) continue;
    const parsed = parseFrontmatter(r.text);
    const title = String(first(parsed.frontmatter?.title) ?? '') || kept[i].name.replace(/\.md$/i, '');
    const summary = (await loadSnapshot(project, kept[i].chapterNumber).catch(() => null))?.summary ?? '';
    chapters.push({ chapterNumber: kept[i].chapterNumber, title, summary, content: parsed.body });
  }
  return chapters;
}

interface IngestCharacter {
  name: string;
  profile: string;
  cognition: { knows: string[]; doesNotKnow: string[] } | null;
  aliases: string[];
  appearanceChapters: number[];
}

const texts = (v: unknown): string[] => (Array.isArray(v) ? v.map((x) => String(x)) : []);

/** Character records merged from every chapter ingest output, by name. */
export function mergeIngestCharacters(outputs: readonly unknown[]): IngestCharacter[] {
  const byName = new Map<string, IngestCharacter>();
  for (const output of outputs) {
    const patch = (output as { wikiUpdatePatch?: { entries?: unknown } } | null)?.wikiUpdatePatch;
    const entries = Array.isArray(patch?.entries) ? (patch.entries as Array<Record<string, unknown>>) : [];
    for (const entry of entries) {
      if (!entry || entry.entryType !== 'character') continue;
      const fields = (entry.fields && typeof entry.fields === 'object' ? entry.fields : {}) as Record<string, unknown>;
      const name = String(fields.name ?? entry.title ?? '').trim();
      if (!name) continue;
      const earlier = byName.get(name);
      const chapters = earlier ? [...earlier.appearanceChapters] : [];
      for (const c of Array.isArray(fields.appearanceChapters) ? fields.appearanceChapters : []) {
        const n = Number(c);
        if (Number.isFinite(n) && !chapters.includes(n)) chapters.push(n);
      }
      const lines = (
        [
          ['身份', fields.identity],
          ['阵营', fields.faction],
          ['目标', fields.goals],
          ['角色弧光', fields.arcChange],
          ['当前状态', fields.currentState],
        ] as const
      )
        .filter(([, v]) => v !== undefined && v !== null && String(v) !== '')
        .map(([k, v]) => `${k}：${Array.isArray(v) ? v.join('、') : String(v)}`);
      const cog = fields.cognition as { knows?: unknown; doesNotKnow?: unknown } | undefined;
      const cognition = cog && Array.isArray(cog.knows) && Array.isArray(cog.doesNotKnow) ? { knows: texts(cog.knows), doesNotKnow: texts(cog.doesNotKnow) } : (earlier?.cognition ?? null);
      const aliases = earlier && earlier.aliases.length > 0 ? earlier.aliases : texts(fields.aliases);
      byName.set(name, { name, profile: lines.length > 0 ? lines.join('\n') : (earlier?.profile ?? ''), cognition, aliases, appearanceChapters: chapters });
    }
  }
  return [...byName.values()];
}

async function readIngestCharacters(project: string): Promise<IngestCharacter[]> {
  const files = await listSorted(joinPath(project, '.novel', 'chapter-ingest-output'), /\.output\.json$/);
  const outputs: unknown[] = [];
  for (const r of await readFiles(project, files.map((f) => f.path))) {
    if (!('text' in r)) continue;
    try {
      outputs.push(JSON.parse(r.text));
    } catch {
      // A damaged ingest output adds no characters.
    }
  }
  return mergeIngestCharacters(outputs);
}

const CHARACTER_SYSTEM = [
  '你是资深小说角色分析专家。请从以下小说章节正文中提取出现的所有重要角色。',
  '',
  '输出要求：',
  '1. 只输出一个 JSON 数组，不要输出任何其他文字。',
  '2. 每个角色包含字段：name（全名）、aliases（别名数组）、identity（身份）、personality（性格）、goals（目标）、faction（阵营）、appearanceChapters（出场章节号数组）。',
  '3. 只提取有明确姓名或身份的角色，不要提取无名路人。',
  '4. 按重要程度排序，最重要的在前。',
].join('\n');

async function modelCharacters(chapters: ChapterContent[], llmConfig: LlmConfig, deps?: SimDeps): Promise<IngestCharacter[]> {
  const joined = chapters.map((c) => `## 第${c.chapterNumber}章 ${c.title}\n\n${c.content}`).join('\n\n---\n\n');
  const user = `以下是小说章节内容：\n\n${Array.from(joined).slice(0, 15000).join('')}\n\n请提取其中的重要角色信息。`;
  // Errors reported by the call are ignored: whatever text arrived is read.
  const { text } = await collectStream(deps, llmConfig, [
    { role: 'system', content: CHARACTER_SYSTEM },
    { role: 'user', content: user },
  ]);
  const start = text.indexOf('[');
  const end = text.lastIndexOf(']');
  if (start < 0 || end <= start) return [];
  try {
    const list = JSON.parse(text.slice(start, end + 1));
    if (!Array.isArray(list)) return [];
    const out: IngestCharacter[] = [];
    for (const item of list) {
      const name = String(item?.name ?? '').trim();
      if (!name) continue;
      const lines = (
        [
          ['身份', item.identity],
          ['性格', item.personality],
          ['目标', item.goals],
          ['阵营', item.faction],
        ] as const
      )
        .filter(([, v]) => v !== undefined && v !== null && String(v) !== '')
        .map(([k, v]) => `${k}：${String(v)}`);
      const chaptersOf = (Array.isArray(item.appearanceChapters) ? item.appearanceChapters : []).map(Number).filter(Number.isFinite);
      out.push({ name, profile: lines.join('\n'), cognition: null, aliases: texts(item.aliases), appearanceChapters: chaptersOf });
    }
    return out;
  } catch {
    return [];
  }
}

/** The knowledge page of a character, read only when its name is a plain file name. */
async function entityPage(project: string, name: string): Promise<string> {
  const folder = joinPath(project, 'wiki', 'entities');
  if (/[\\/]/.test(name) || name === '.' || name === '..') return '';
  const path = joinPath(folder, `${name}.md`);
  if (!isPathInside(path, folder)) return '';
  return (await readOrEmpty(path)).trim();
}

async function completeCharacter(project: string, c: IngestCharacter, auras: CharacterAura[], bindings: Awaited<ReturnType<typeof getCharacterAuraBindings>>, cognition: CognitionState | null): Promise<ExtractedCharacter> {
  const binding = bindings.find((b) => b.characterName === c.name || (b.aliases ?? []).includes(c.name) || c.aliases.includes(b.characterName));
  const aura = binding ? (auras.find((a) => a.id === binding.auraId) ?? null) : null;
  const own = c.cognition;
  const fromState = cognition?.characters.find((x) => x.character === c.name);
  const skillContent = aura ? await loadCharacterAuraSkillDocument(aura, project).catch(() => '') : '';
  const page = await entityPage(project, c.name);
  const profile = page ? (c.profile ? `${c.profile}\n\n${page}` : page) : c.profile;
  return {
    id: c.name,
    name: c.name,
    profile,
    aura: aura as ExtractedCharacter['aura'],
    cognition: own ?? (fromState ? { knows: [...fromState.knows], doesNotKnow: [...fromState.doesNotKnow] } : null),
    soul: '',
    skillContent,
  };
}

export async function extractFullDimensionContent(
  projectPath: string,
  options: { sourceChapters: number; llmConfig?: LlmConfig | null; onProgress?: (percent: number, label: string) => void },
  deps?: SimDeps,
): Promise<ExtractionResult> {
  const project = normalizePath(projectPath).replace(/\/+$/, '');
  const progress = options.onProgress ?? (() => undefined);

  progress(5, '正在读取大纲...');
  const outlineContent = await readOutline(project);
  progress(15, '正在读取灵魂文档...');
  const soulDoc = await readSoulDoc(project).catch(() => '');
  progress(25, `正在读取最近 ${options.sourceChapters} 章内容...`);
  const chapterContents = await readChapters(project, options.sourceChapters);

  progress(40, '正在读取记忆库...');
  const characterStates = await loadCharacterStates(project)
    .then(formatCharacterStates)
    .catch(() => '');
  const characterCognition = await loadCognitionState(project).catch(() => null);
  const foreshadowingTracker = await loadForeshadowingTracker(project).catch(() => null);
  const timeline = await listTimelineEntries(project)
    .then((entries) => entries.map((e) => e.event))
    .catch(() => [] as string[]);
  const canonFacts = await readOrEmpty(joinPath(project, 'wiki', 'memory', 'canon-facts.md'));
  const conflicts = await readOrEmpty(joinPath(project, 'wiki', 'memory', 'conflicts.md'));

  progress(55, '正在提取角色完整特征...');
  let found = await readIngestCharacters(project);
  if (found.length === 0 && options.llmConfig?.model && chapterContents.length > 0) found = await modelCharacters(chapterContents, options.llmConfig, deps);
  const auras = found.length > 0 ? await listCharacterAuras(project).catch(() => [] as CharacterAura[]) : [];
  const bindings = found.length > 0 ? await getCharacterAuraBindings(project).catch(() => []) : [];
  const characters: ExtractedCharacter[] = [];
  for (const c of found) characters.push(await completeCharacter(project, c, auras, bindings, characterCognition));

  progress(70, '正在从大纲中提取世界规则与力量体系...');
  const worldRules = sectionByKeywords(outlineContent, WORLD_RULE_KEYWORDS);
  const powerSystem = sectionByKeywords(outlineContent, POWER_SYSTEM_KEYWORDS);

  progress(85, '正在汇总提取结果...');
  const result: ExtractionResult = {
    characters,
    chapterContents,
    memoryData: { characterStates, characterCognition, foreshadowingTracker, timeline, canonFacts, conflicts },
    worldRules,
    powerSystem,
    foreshadowing: foreshadowingTracker,
    timeline,
    outlineContent,
    soulDoc,
  };
  progress(100, '全维度内容提取完成');
  return result;
}
