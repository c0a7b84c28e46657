// Writing a discussion of a source document into the knowledge base: the conversation is sent with
// a fixed request for knowledge files, the files of the answer are written below "wiki/", the chat
// is told what was written, and an office source's pictures are listed on its summary page. The
// answer and the report go to the conversation that asked, whichever one is open meanwhile.
import { getFileName, normalizePath } from '../lib/path-utils';
import { streamChat } from '../llm/llm-client';
import type { LlmConfig } from '../llm/types';
import { buildOutputLanguageDirective } from '../memory/language';
import { fileExists, readFile, writeFileAtomic } from '../project/fs';
import { useWikiStore } from '../project/wiki-store';
import type { IngestConversationPort } from '../project/workspace-services';
import { extractOfficeImagesForSource, injectImagesIntoSourceSummary } from './embedded-images';
import { isLogPath, parseIngestFileBlocks, safeIngestPath } from './ingest-blocks';

/** The requesting conversation as the chat hands it over: its messages and its own outlets. */
export type IngestConversation = IngestConversationPort;

export function ingestRequestText(schema: string, index: string, guidance?: string): string {
  return [
    'Based on our discussion, please generate the wiki files that should be created or updated.',
    '',
    guidance ? `Additional guidance: ${guidance}` : '',
    '',
    schema ? `## Wiki Schema\n${schema}` : '',
    index ? `## Current Wiki Index\n${index}` : '',
    '',
    'Output ONLY the file contents in this exact format for each file:',
    '```',
    '---FILE: wiki/path/to/file.md---',
    '(file content here)',
    '---END FILE---',
    '```',
    '',
    'For wiki/log.md, include a log entry to append. For all other files, output the complete file content.',
    'Use relative paths from the project root (e.g., wiki/sources/topic.md).',
    'Do not include any other text outside the FILE blocks.',
  ].join('\n');
}

const readOrEmpty = (path: string) => readFile(path).catch(() => '');

export async function writeIngestBlocks(projectRoot: string, answer: string): Promise<string[]> {
  const written: string[] = [];
  for (const block of parseIngestFileBlocks(answer)) {
    if (!block.path) continue;
    const relative = safeIngestPath(block.path);
    if (!relative) {
      console.warn('[executeIngestWrites] 已拒绝不安全的文件路径：', JSON.stringify(block.path));
      continue;
    }
    const target = `${projectRoot}/${relative}`;
    try {
      let text = block.content;
      if (isLogPath(relative)) {
        const existing = (await fileExists(target)) ? await readFile(target) : '';
        text = existing.trim() ? `${existing}\n\n${block.content.trim()}` : block.content.trim();
      }
      await writeFileAtomic(target, text);
      written.push(target);
    } catch (err) {
      console.error(`写入 ${target} 失败：`, err);
    }
  }
  return written;
}

export async function executeIngestWrites(projectPath: string, model: LlmConfig, conversation: IngestConversation, options: { guidance?: string; signal?: AbortSignal } = {}): Promise<string[]> {
  const p = normalizePath(projectPath).replace(/\/+$/, '');
  const [schema, index] = await Promise.all([readOrEmpty(`${p}/wiki/schema.md`), readOrEmpty(`${p}/wiki/index.md`)]);
  const request = ingestRequestText(schema, index, options.guidance);
  const history = conversation.messages.filter((m) => m.role !== 'system').map((m) => ({ role: m.role as 'user' | 'assistant', content: m.content }));
  history.push({ role: 'user', content: request });
  conversation.addMessage('user', request);
  conversation.startStreaming();
  const system = [
    'You are a wiki generation assistant. Your task is to produce structured wiki file contents.',
    buildOutputLanguageDirective(history.map((m) => m.content).join('\n').slice(0, 2000)),
    schema ? `## Wiki Schema\n${schema}` : '',
  ]
    .filter(Boolean)
    .join('\n\n');

  let answer = '';
  let failure: Error | null = null;
  await streamChat(
    model,
    [{ role: 'system', content: system }, ...history],
    {
      onToken: (token) => {
        answer += token;
        conversation.appendStreamToken(token);
      },
      onDone: () => undefined,
      onError: (err) => {
        failure = err;
      },
    },
    options.signal,
  );
  const failed = failure as Error | null;
  conversation.finalizeStream(failed ? `Error generating wiki files: ${failed.message}` : answer);

  const written = await writeIngestBlocks(p, answer);
  conversation.addMessage('system', written.length ? `已写入知识库文件：\n${written.map((t) => `- ${t}`).join('\n')}` : '未写入任何文件。LLM 响应中未包含有效的文件块。');

  const enabled = (useWikiStore.getState().multimodalConfig as { enabled?: unknown } | undefined)?.enabled === true;
  if (conversation.ingestSource && enabled) {
    try {
      const images = await extractOfficeImagesForSource(p, conversation.ingestSource);
      if (images.length) await injectImagesIntoSourceSummary(p, getFileName(conversation.ingestSource), images);
    } catch (err) {
      console.warn('[executeIngestWrites:images] 写入后注入失败：', err instanceof Error ? err.message : String(err));
    }
  }
  return written;
}
