// The previous chapters as the workflow reads them before writing: their bodies found through the
// knowledge search, and a model's analysis of the last three so the new chapter joins on cleanly.
import { contextCharBudget, throwIfStopped, type LlmConfig, type LlmRequestTrace } from '../../llm';
import { readFile } from '../../project/fs';
import { workspaceServices } from '../../project/workspace-services';
import { runGenerationCall, type StreamChatFn } from './generation-call';

export interface PreviousBody {
  chapterNumber: number;
  body: string;
}

/** The text after a front-matter block (after its second `---`), else the whole text. */
export function bodyAfterFrontMatter(text: string): string {
  const m = /^\uFEFF?---\r?\n[\s\S]*?\r?\n---[^\n]*(?:\r?\n|$)/.exec(text);
  return (m ? text.slice(m[0].length) : text).trim();
}

/** The bodies of chapters max(1, n − count) … n − 1 that the knowledge search finds. */
export async function readPreviousBodies(projectPath: string, chapterNumber: number, count = 3, signal?: AbortSignal): Promise<PreviousBody[]> {
  const search = workspaceServices().searchWiki;
  if (!search || !(chapterNumber > 1)) return [];
  const out: PreviousBody[] = [];
  for (let a = Math.max(1, chapterNumber - count); a < chapterNumber; a++) {
    throwIfStopped(signal);
    try {
      const hit = (await search(projectPath, `chapter_number:${a}`))[0];
      if (!hit) continue;
      const body = bodyAfterFrontMatter(await readFile(hit.path));
      if (body) out.push({ chapterNumber: a, body });
    } catch {
      // A chapter the search cannot find or read is simply not part of the analysis.
    }
  }
  throwIfStopped(signal);
  return out;
}

export function keepHeadAndTail(body: string, budget: number): string {
  if (body.length <= budget) return body;
  const r = Math.max(200, budget - 18);
  const head = Math.ceil(0.6 * r);
  return `${body.slice(0, head)}\n\n[中间内容已省略，保留首尾]\n\n${body.slice(body.length - (r - head))}`;
}

export function buildPreviousAnalysisPrompt(chapterNumber: number, bodies: PreviousBody[], budget: number): string {
  const n = chapterNumber;
  const chapters = bodies.map((b) => `## 第${b.chapterNumber}章完整正文\n\n${keepHeadAndTail(b.body, budget)}`).join('\n\n---\n\n');
  return [
    `你是小说前情分析专家。请仔细阅读并分析以下章节的完整正文，为第${n}章的写作提供准确的前情上下文。`,
    '',
    '**分析要求**：',
    '1. **逐章摘要**：用2-3句话总结每一章的核心剧情和关键事件',
    '2. **关键节点提取**：列出重要的剧情转折、冲突、决策和伏笔',
    `3. **最近一章详细分析**（第${n - 1}章）：`,
    '   - 章节结尾：最后一个场景停在哪里，人物正处于什么处境',
    '   - 人物状态：主要人物的位置、伤势、情绪和正在做的事',
    '   - 剧情推进：本章解决了什么、留下了什么未完成的行动',
    '   - 未解伏笔：本章新埋或仍悬而未决的伏笔与疑问',
    `4. **连贯性要点**：第${n}章开头必须衔接什么？`,
    '',
    '**注意**：',
    '- 只依据上述章节的实际正文分析，不要臆测或补写正文中没有的情节',
    '- 保留人名、地名、物品、数字等具体细节，不要笼统概括',
    '- 注意事件的因果关系、时间先后和人物所在的空间位置',
    '',
    '---',
    '',
    chapters,
    '',
    '---',
    '',
    '请按照上述4点要求输出分析结果。',
  ].join('\n');
}

export interface AnalyzeOptions {
  streamChat?: StreamChatFn;
  maxTokens?: number;
  readBodies?: typeof readPreviousBodies;
  onRequestTrace?: (trace: LlmRequestTrace) => void;
}

/** An analysis of the (up to) three chapters before `chapterNumber`; empty when none was found. */
export async function analyzePreviousChapters(
  projectPath: string,
  chapterNumber: number,
  config: LlmConfig,
  count = 3,
  signal?: AbortSignal,
  options: AnalyzeOptions = {},
): Promise<string> {
  const bodies = await (options.readBodies ?? readPreviousBodies)(projectPath, chapterNumber, count, signal);
  if (bodies.length === 0) return '';
  const window = contextCharBudget(config.maxContextSize ?? 0).maxCtx;
  const budget = Math.max(800, Math.floor((0.5 * window) / bodies.length));
  try {
    const answer = await runGenerationCall(
      { config, prompt: buildPreviousAnalysisPrompt(chapterNumber, bodies, budget), maxTokens: options.maxTokens, signal, onRequestTrace: options.onRequestTrace },
      options.streamChat,
    );
    return answer.trim();
  } catch (e) {
    throwIfStopped(signal);
    // The analysis only enriches the context; a failed call leaves the workflow without it.
    void e;
    return '';
  }
}
