// The page-side driver of the agent end-to-end spec: bundled on the fly and loaded into a page
// served by kavi-serve, it builds the writing tools over a project folder and runs the real agent
// executor over the real bridge.
import { AgentExecutor, buildAgentConfig, ToolRegistry, type AgentRunRecord, type SearchApiConfig } from '../../ui/agent';
import type { LlmConfig } from '../../ui/llm';

export interface AgentOutcome {
  record: AgentRunRecord;
  events: string[];
  error: string | null;
  done: boolean;
}

export async function runAgent(llmConfig: LlmConfig, projectPath: string, request: string, searchApiConfig?: Partial<SearchApiConfig>): Promise<AgentOutcome> {
  const registry = new ToolRegistry();
  const config = buildAgentConfig(undefined, '你是小说写作助手。', registry, {
    wikiPath: `${projectPath}/wiki`,
    projectPath,
    llmConfig,
    disabledTools: ['write_chapter', 'write_outline_node', 'write_memory'],
    getSearchApiConfig: () => searchApiConfig ?? null,
    requestOverrides: { skipUserMemory: true },
  });
  const events: string[] = [];
  let error: string | null = null;
  let done = false;
  const box = document.createElement('pre');
  box.id = 'agent-output';
  document.body.append(box);
  const record = await new AgentExecutor().run(
    config,
    registry,
    [
      { role: 'system', content: config.systemPrompt },
      { role: 'user', content: request },
    ],
    {
      onToolEvent: (e) => events.push(`${e.type}:${e.name}`),
      onText: (t) => {
        box.textContent = t;
      },
      onDone: () => {
        done = true;
      },
      onError: (e) => {
        error = e.message;
      },
    },
  );
  return JSON.parse(JSON.stringify({ record, events, error, done })) as AgentOutcome;
}
