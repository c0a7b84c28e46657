// The deep analysis of one chunk: for every character the writer chose, one request over the
// chunk's chapters in which that character appears, read back as a profile with quotes. One
// character that cannot be read only adds a warning; the chunk fails only when no chapter can.
import { extractJsonObject } from '../lib/chapter-excerpts';
import type { LlmConfig, LlmRequestTrace } from '../llm';
import { readFiles } from '../project/fs';
import type { EvidenceSnippet } from '../project/book-analysis/evidence';
import type { AnalysisProgress } from './analysis-adapter';
import { askAnalysisModel } from './analysis-model';
import { chapterFilePath, projectOfBook } from './analysis-records';
import { characterIdOf, type BookCharacter, type RecognizedCharacter } from './characters-records';
import { CHAPTER_CHAR_CAP } from './chunk-plan';

export const ANALYSIS_CANCELLED = '用户取消分析';
const MATERIAL_LIMIT = 20_000;
const CORPUS_LIMIT = 10_000;

export interface ChunkChapter {
  id: string;
  title: string;
  order: number;
  content: string;
}

/** The chapter's title, order and the text after its front matter, or null for a file without them. */
export function parseChapterFile(text: string): { title: string; order: number; content: string } | null {
  const m = /^\uFEFF?---\r?\n([\s\S]*?)\r?\n---(?:\r?\n|$)/.exec(text);
  if (!m) return null;
  const field = (k: string) => new RegExp(`^${k}:(.*)$`, 'm').exec(m[1])?.[1].trim() ?? null;
  const title = field('title');
  const order = field('order');
  if (title === null || !order || !/^\d+$/.test(order)) return null;
  return { title, order: Number(order), content: text.slice(m[0].length).replace(/^\r?\n/, '').replace(/\r?\n$/, '') };
}

export async function readChunkChapters(bookPath: string, chapterIds: readonly string[]): Promise<ChunkChapter[]> {
  const results = await readFiles(projectOfBook(bookPath), chapterIds.map((id) => chapterFilePath(bookPath, id)));
  const out: ChunkChapter[] = [];
  results.forEach((r, i) => {
    if ('error' in r) {
      console.error(`Failed to read chapter ${chapterIds[i]}:`, r.error);
      return;
    }
    const parsed = parseChapterFile(r.text);
    if (!parsed) {
      console.error(`Failed to read chapter ${chapterIds[i]}:`, '缺少章节信息');
      return;
    }
    out.push({ id: chapterIds[i], ...parsed });
  });
  return out;
}

export function detailMaterial(chapters: readonly ChunkChapter[]): string {
  return chapters
    .map((c) => `【${c.id} · 第${c.order}章 · ${c.title}】\n${c.content.slice(0, CHAPTER_CHAR_CAP)}`)
    .join('\n\n')
    .slice(0, MATERIAL_LIMIT);
}

export function detailPrompt(target: RecognizedCharacter, material: string): string {
  return [
    `你是一名资深的小说角色分析师。请根据下面的相关章节内容，深度分析角色「${target.name}」${target.aliases.length ? `（别名：${target.aliases.join('、')}）` : ''}。`,
    '只依据原文，不要编造原文没有的信息。输出一个 JSON 对象，包含以下字段：',
    '- "name"：角色姓名',
    '- "aliases"：别名数组',
    '- "category"：角色定位，取 "protagonist/antagonist/supporting/minor" 之一',
    '- "description"：角色概述',
    '- "personality"：性格特征',
    '- "motivation"：核心动机',
    '- "goals"：目标（数组）',
    '- "fears"：恐惧与顾虑（数组）',
    '- "growthArc"：成长弧',
    '- "behaviorPatterns"：行为模式',
    '- "speechStyle"：说话方式',
    '- "relationships"：人物关系数组，每项 {"target": 对方姓名, "relation": 关系, "description": 说明}',
    '- "keyEvents"：关键事件数组，每项 {"chapterId": 章节ID, "description": 事件说明}',
    '- "representativeQuotes"：代表性原文数组，每项 {"chapterId": "必须使用上文【】中的章节ID", "text": "80-300字的短原文片段，不得改写"}',
    '',
    '相关章节内容：',
    material,
    '',
    '只返回JSON，不要其他说明。',
  ].join('\n');
}

const str = (v: unknown) => (typeof v === 'string' ? v.trim() : '');
const strList = (v: unknown) => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string' && x.trim() !== '').map((x) => x.trim()) : []);
const objList = (v: unknown) => (Array.isArray(v) ? v.filter((x): x is Record<string, unknown> => !!x && typeof x === 'object' && !Array.isArray(x)) : []);

export function importanceOf(score: number): number {
  return Math.min(10, Math.max(1, Math.ceil((Number.isFinite(score) ? score : 50) / 10)));
}

/** The target's chapters among the chunk's: recognition counts positions in the whole range. */
export function targetChapters(target: RecognizedCharacter, chapters: readonly ChunkChapter[], rangeStart: number): ChunkChapter[] {
  const orders = new Set(target.chapterIndices.map((i) => rangeStart + i));
  const mine = chapters.filter((c) => orders.has(c.order));
  return mine.length ? mine : [...chapters];
}

export function characterFromAnswer(answer: Record<string, unknown>, target: RecognizedCharacter, chapters: readonly ChunkChapter[], material: string): BookCharacter {
  const name = str(answer.name) || target.name;
  const orders = chapters.map((c) => c.order);
  return {
    id: characterIdOf(name),
    name,
    aliases: strList(answer.aliases),
    importance: importanceOf(target.importanceScore),
    category: str(answer.category) || 'minor',
    firstAppearance: Math.min(...orders),
    lastAppearance: Math.max(...orders),
    appearanceCount: target.appearances,
    description: str(answer.description),
    personality: str(answer.personality),
    motivation: str(answer.motivation),
    growthArc: str(answer.growthArc),
    behaviorPatterns: str(answer.behaviorPatterns),
    speechStyle: str(answer.speechStyle),
    goals: strList(answer.goals),
    fears: strList(answer.fears),
    relationships: objList(answer.relationships).map((r) => ({ target: str(r.target), relation: str(r.relation), description: str(r.description) })).filter((r) => r.target),
    keyEvents: objList(answer.keyEvents).map((e) => ({ chapterId: str(e.chapterId), description: str(e.description) })).filter((e) => e.description),
    representativeQuotes: objList(answer.representativeQuotes)
      .filter((q) => typeof q.chapterId === 'string' && typeof q.text === 'string')
      .map((q) => ({ chapterId: (q.chapterId as string).trim(), text: q.text as string })),
    corpus: material.slice(0, CORPUS_LIMIT),
  };
}

export interface ExtractOptions {
  bookPath: string;
  selectedChapterIds: string[];
  llmConfig: LlmConfig;
  targetCharacters: RecognizedCharacter[];
  /** Where recognition's chapter positions start (the task's first order). */
  rangeStartOrder?: number;
  signal?: AbortSignal;
  onRequestTrace?: (trace: LlmRequestTrace) => void;
  onProgress?: (progress: AnalysisProgress) => void;
}

export async function extractCharactersFromChapters(options: ExtractOptions): Promise<{ success: true; characters: BookCharacter[]; warnings?: string[] }> {
  const { bookPath, selectedChapterIds, llmConfig, targetCharacters, signal, onRequestTrace, onProgress } = options;
  onProgress?.({ stageLabel: '正在识别角色', percentage: 30 });
  const chapters = await readChunkChapters(bookPath, selectedChapterIds);
  if (!chapters.length) throw new Error('未能读取到任何章节内容');
  const rangeStart = options.rangeStartOrder ?? chapters[0].order;
  const characters: BookCharacter[] = [];
  const warnings: string[] = [];
  for (let i = 0; i < targetCharacters.length; i++) {
    if (signal?.aborted) throw new Error(ANALYSIS_CANCELLED);
    const target = targetCharacters[i];
    onProgress?.({ stageLabel: '深度分析角色', percentage: 50 + Math.floor((i / targetCharacters.length) * 40), currentItem: target.name });
    const used = targetChapters(target, chapters, rangeStart);
    const material = detailMaterial(used);
    try {
      const answer = await askAnalysisModel(
        llmConfig,
        [
          {
            role: 'user',
            content: [
              { type: 'text', text: detailPrompt(target, material), cacheControl: true },
              { type: 'text', text: `\n请深度分析小说角色"${target.name}"的详细信息。` },
            ],
          },
        ],
        { signal, onRequestTrace, stage: 'characters:chunk' },
      );
      const parsed = extractJsonObject(answer);
      if (!parsed) {
        warnings.push(`角色详情提取失败（${target.name}）：已跳过`);
        continue;
      }
      characters.push(characterFromAnswer(parsed, target, used, material));
    } catch (err) {
      if (signal?.aborted) throw new Error(ANALYSIS_CANCELLED);
      console.warn(`角色详情提取失败（${target.name}），跳过该角色：`, err);
      warnings.push(`角色详情提取失败（${target.name}）：已跳过`);
    }
  }
  onProgress?.({ stageLabel: '角色提取完成', percentage: 90 });
  return warnings.length ? { success: true, characters, warnings } : { success: true, characters };
}

/** The quotes of a chunk's characters as evidence, numbered over the chunk from 1. */
export function characterEvidence(characters: readonly BookCharacter[], info: { taskId: string; bookId: string; chunkId: string; startOrder: number; chapterIds: readonly string[] }, now: number): EvidenceSnippet[] {
  const out: EvidenceSnippet[] = [];
  let n = 0;
  for (const c of characters) {
    for (const q of c.representativeQuotes) {
      const text = q.text.trim().slice(0, 500);
      if (!text) continue;
      const at = info.chapterIds.indexOf(q.chapterId);
      n += 1;
      out.push({
        version: 1,
        id: `evidence-${info.taskId}-characters-${info.chunkId}-${n}`,
        bookId: info.bookId,
        skill: 'characters',
        taskId: info.taskId,
        chapterId: q.chapterId,
        chapterOrder: info.startOrder + Math.max(0, at),
        text,
        tags: [c.name, '角色塑造'],
        reason: `体现${c.name}的动机、语言或行为模式`,
        purpose: '角色塑造与对话参考',
        enabled: true,
        userPinned: false,
        createdAt: now,
        updatedAt: now,
      });
    }
  }
  return out;
}
