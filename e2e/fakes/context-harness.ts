// The page-side driver of the context spec: bundled on the fly and loaded into a page served by
// kavi-serve, it prepares one writing turn through the project's Context Hub over the real bridge
// and sends the layered context to the model the way a writing-chat turn does, showing what it sent.
import { getContextHub } from '../../ui/context';
import { streamChat, type LlmConfig } from '../../ui/llm';

export interface TurnOutcome {
  stableCore: string;
  dynamicContext: string;
  reply: string;
  error: string | null;
  stats: { cacheHits: number; reloaded: number; stablePrefixStatus: string };
}

export async function runTurn(llmConfig: LlmConfig, projectPath: string, request: string): Promise<TurnOutcome> {
  const prepared = await getContextHub(projectPath).prepare({ projectPath, surface: 'ai-chat', sessionId: 'e2e', task: request, intent: 'write_chapter' });
  if (!prepared) throw new Error('Context Hub 未能准备上下文');
  const box = document.createElement('pre');
  box.id = 'context-output';
  box.style.whiteSpace = 'pre-wrap';
  box.style.font = '13px/1.6 sans-serif';
  box.style.padding = '16px';
  box.textContent = `## 项目稳定核心\n${prepared.stableCore}\n\n## 本轮参考资料\n${prepared.dynamicContext}`;
  document.body.replaceChildren(box);
  let reply = '';
  let error: string | null = null;
  await streamChat(
    llmConfig,
    [
      { role: 'system', content: `你是小说写作助手。\n\n## 项目稳定核心\n${prepared.stableCore}` },
      { role: 'user', content: `## 本轮参考资料\n${prepared.dynamicContext}\n\n## 当前用户请求\n${request}` },
    ],
    {
      onToken: (t) => {
        reply += t;
      },
      onDone: () => undefined,
      onError: (e) => {
        error = e.message;
      },
    },
    undefined,
    { skipUserMemory: true },
  );
  const { cacheHits, reloaded, stablePrefixStatus } = prepared.stats;
  return { stableCore: prepared.stableCore, dynamicContext: prepared.dynamicContext, reply, error, stats: { cacheHits, reloaded, stablePrefixStatus } };
}
