// Recognition: which named characters the chosen range holds, from at most twelve samples spread
// over it, so the writer can tick the ones worth a deep analysis. The answer is read tolerantly
// (a fenced block, Chinese keys, a score given as text), and a recognition of unchanged chapters
// with the same model comes from the stage cache.
import { fnv1a64Hex } from '../lib/content-fingerprint';
import type { LlmConfig, LlmRequestTrace } from '../llm';
import { createStageCache } from './analysis-cache';
import { askAnalysisModel } from './analysis-model';
import type { RecognizedCategory, RecognizedCharacter } from './characters-records';

export const RECOGNITION_CANCELLED = '用户取消识别';
const SAMPLE_COUNT = 12;
const SAMPLE_CHARS = 800;

export interface RecognitionChapter {
  index: number;
  content: string;
}

export interface RecognizeOptions {
  chapters: RecognitionChapter[];
  llmConfig: LlmConfig;
  sourceBook?: string;
  bookPath?: string;
  forceRefresh?: boolean;
  signal?: AbortSignal;
  onRequestTrace?: (trace: LlmRequestTrace) => void;
}

/** Positions round(r × (n − 1) / 11) for r = 0…11: the first and the last always among them. */
export function sampleRecognitionChapters<T>(chapters: readonly T[]): T[] {
  const n = chapters.length;
  if (n <= SAMPLE_COUNT) return [...chapters];
  const picked = new Set<number>();
  for (let r = 0; r < SAMPLE_COUNT; r++) picked.add(Math.round((r * (n - 1)) / (SAMPLE_COUNT - 1)));
  return [...picked].sort((a, b) => a - b).map((i) => chapters[i]);
}

const RECOGNITION_PROMPT = [
  '你是一个中文小说角色分析助手。下面是若干章节的小说节选（每章 800 字以内）。',
  '',
  '# 任务',
  '找出这些节选中所有重要的角色（主角和配角），只收录有具体姓名的人物。',
  '严格忽略以下内容：代词（他、她、我们等）、副词和地点词；没有姓名的称呼（如皇上、陛下、大人、公子、小姐、姑娘）；描述性短语（如“那个老人”“黑衣人”）；对话中提到的内容本身。',
  '',
  '# 输出格式',
  '输出一个 JSON 数组，每个角色一个对象，字段如下：',
  '- "name"：角色的完整姓名，不要使用简称或昵称；',
  '- "importanceScore"：重要度，0–100 的整数；',
  '- "category"："主角" / "配角" / "次要" 之一；',
  '- "chapterIndices"：该角色出现的章节序号（从 0 开始，对应下方章节的先后顺序）；',
  '- "aliases"：别名、外号或其他称谓组成的数组。',
  '',
  '# 章节内容',
  '{{chapters}}',
  '',
  '# 输出',
  '**只返回 JSON 数组**，不要任何其他文字、解释或代码块标记。',
].join('\n');

export function recognitionPrompt(chapters: readonly RecognitionChapter[]): string {
  const samples = sampleRecognitionChapters(chapters)
    .map((c) => `【第 ${c.index + 1} 章】\n${c.content.slice(0, SAMPLE_CHARS)}`)
    .join('\n\n');
  return RECOGNITION_PROMPT.replace('{{chapters}}', () => samples);
}

function firstOf(o: Record<string, unknown>, keys: string[], test: (v: unknown) => boolean): unknown {
  for (const k of keys) if (test(o[k])) return o[k];
  return undefined;
}

const isText = (v: unknown) => typeof v === 'string' && v.trim() !== '';
const isList = (v: unknown) => Array.isArray(v);
const isScore = (v: unknown) => (typeof v === 'number' && Number.isFinite(v)) || (typeof v === 'string' && v.trim() !== '' && Number.isFinite(Number(v.trim())));

/** Reads the model's answer; `chapterCount` bounds the chapter indexes that are kept. */
export function parseRecognitionAnswer(answer: string, chapterCount: number, sourceBook = ''): RecognizedCharacter[] {
  let text = answer.trim();
  text = text.replace(/^```[ \t]*(?:json)?[ \t]*\r?\n?/i, '').replace(/\r?\n?```\s*$/, '');
  const start = text.indexOf('[');
  const end = text.lastIndexOf(']');
  if (start < 0 || end < start) throw new Error('LLM 响应中未找到 JSON 数组');
  let parsed: unknown;
  try {
    parsed = JSON.parse(text.slice(start, end + 1));
  } catch (err) {
    throw new Error(`LLM 响应 JSON 解析失败：${err instanceof Error ? err.message : String(err)}`);
  }
  if (!Array.isArray(parsed)) throw new Error('LLM 响应不是 JSON 数组');
  const out: RecognizedCharacter[] = [];
  for (const item of parsed) {
    if (!item || typeof item !== 'object' || Array.isArray(item)) continue;
    const o = item as Record<string, unknown>;
    const name = firstOf(o, ['name', 'characterName', '角色名', '姓名'], isText);
    if (typeof name !== 'string') continue;
    const rawIndexes = firstOf(o, ['chapterIndices', 'chapters', '章节索引', '出现章节'], isList) as unknown[] | undefined;
    const indexes = [...new Set((rawIndexes ?? []).filter((i): i is number => typeof i === 'number' && Number.isInteger(i) && i >= 0 && i < chapterCount))].sort((a, b) => a - b);
    const rawAliases = firstOf(o, ['aliases', 'alias', '别名', '称谓'], isList) as unknown[] | undefined;
    const aliases = (rawAliases ?? []).filter((a): a is string => typeof a === 'string' && a.trim() !== '').map((a) => a.trim());
    const rawScore = firstOf(o, ['importanceScore', 'importance', 'score', '重要度', '重要性', '分数'], isScore);
    const score = rawScore === undefined ? 50 : Math.min(100, Math.max(0, Math.round(Number(typeof rawScore === 'string' ? rawScore.trim() : rawScore))));
    const given = firstOf(o, ['category', '类别', '分类'], isText);
    const category: RecognizedCategory =
      given === '主角' || given === '配角' || given === '次要' ? given : score >= 70 ? '主角' : score >= 30 ? '配角' : '次要';
    const trimmed = name.trim();
    out.push({
      id: fnv1a64Hex(`${trimmed}|${sourceBook}`).slice(0, 12),
      name: trimmed,
      aliases,
      appearances: Math.max(1, indexes.length),
      chapterIndices: indexes,
      importanceScore: score,
      category,
      sourceBook,
    });
  }
  return out.sort((a, b) => b.importanceScore - a.importanceScore);
}

export async function llmRecognizeCharacters(options: RecognizeOptions): Promise<RecognizedCharacter[]> {
  const { chapters, llmConfig, sourceBook = '', bookPath, forceRefresh, signal, onRequestTrace } = options;
  if (!chapters.length) return [];
  if (signal?.aborted) throw new Error(RECOGNITION_CANCELLED);
  const prompt = recognitionPrompt(chapters);
  const cache = createStageCache();
  const ctx = bookPath ? { bookPath, stage: 'character-recognition', llmConfig, materials: { chapters, sourceBook } } : null;
  const key = ctx ? await cache.createKey(ctx) : null;
  if (ctx && key && !forceRefresh) {
    const cached = await cache.read(ctx, key);
    if (typeof cached === 'string') {
      try {
        const found = parseRecognitionAnswer(cached, chapters.length, sourceBook);
        if (found.length) return found;
      } catch {
        // A cached answer that no longer reads is asked again.
      }
    }
  }
  if (signal?.aborted) throw new Error(RECOGNITION_CANCELLED);
  let answer: string;
  try {
    answer = await askAnalysisModel(llmConfig, [{ role: 'user', content: [{ type: 'text', text: prompt, cacheControl: true }] }], { signal, onRequestTrace, stage: 'characters:recognition' });
  } catch (err) {
    if (signal?.aborted) throw new Error(RECOGNITION_CANCELLED);
    throw err;
  }
  if (signal?.aborted) throw new Error(RECOGNITION_CANCELLED);
  const found = parseRecognitionAnswer(answer, chapters.length, sourceBook);
  if (ctx && key && found.length && (await cache.createKey(ctx)) === key) await cache.write(ctx, key, answer, signal);
  return found;
}
