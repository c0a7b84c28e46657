import { describe, expect, it, vi } from 'vitest';
import { buildAgentConfig, registerAgentTools } from './register-tools';
import { modelSupportsTools, ToolRegistry, toolsToDynamicTools, toolsToFunctionSchemas, type ToolEvent } from './tool-registry';
import type { RunDeepChapterGeneration } from './tool-options';

const llmConfig = { provider: 'openai', apiKey: 'k', model: 'gpt-x' };

describe('schemas', () => {
  const registry = new ToolRegistry();
  registerAgentTools(registry, { wikiPath: '/p/wiki', projectPath: '/p', llmConfig, aiWorkflowMode: 'standard', runDeepChapterGeneration: async () => ({ finalContent: '' }) });
  const workflow = registry.get('run_chapter_workflow')!;

  it('function schemas list properties, enums and the required names in order', () => {
    const [schema] = toolsToFunctionSchemas([workflow]);
    const parameters = schema.function.parameters as { type: string; properties: Record<string, Record<string, unknown>>; required: string[] };
    expect(schema.function.name).toBe('run_chapter_workflow');
    expect(parameters.type).toBe('object');
    expect(Object.keys(parameters.properties)).toEqual(['intent', 'userRequest', 'chapterNumber', 'workflowMode', 'planBlueprint']);
    expect(parameters.properties.workflowMode.enum).toEqual(['fast', 'standard', 'strict']);
    expect('enum' in parameters.properties.userRequest).toBe(false);
    expect(parameters.required).toEqual(['userRequest']);
  });

  it('dynamic tools carry the same properties and refuse others', () => {
    const [dyn] = toolsToDynamicTools([registry.get('write_outline_node')!]);
    expect(dyn).toMatchObject({ type: 'function', name: 'write_outline_node', inputSchema: { type: 'object', additionalProperties: false, required: ['outlineName', 'nodeTitle', 'nodeContent'] } });
    expect(toolsToDynamicTools([registry.get('list_chapters')!])[0].inputSchema).toEqual({ type: 'object', properties: {}, required: [], additionalProperties: false });
  });

  it.each([
    ['gpt-4o', 'openai', true],
    ['o1-preview', 'openai', false],
    ['openrouter/o3-mini', 'custom', false],
    [' DeepSeek-Reasoner ', 'custom', false],
    ['deepseek-chat', 'custom', true],
    ['claude-sonnet', 'claude-code', false],
    ['', 'openai', false],
    ['o3', 'openai', true],
  ])('modelSupportsTools(%j, %s) is %s', (model, provider, expected) => {
    expect(modelSupportsTools(model, provider)).toBe(expected);
  });

  it('buildAgentConfig registers nothing when function calling is off', () => {
    const r = new ToolRegistry();
    const off = buildAgentConfig('m', 'sys', r, { wikiPath: '/p/wiki', llmConfig: { ...llmConfig, functionCallingEnabled: false } });
    expect(off).toMatchObject({ maxRounds: 15, tools: [], systemPrompt: 'sys', modelId: 'm' });
    const on = buildAgentConfig('m', 'sys', r, { wikiPath: '/p/wiki', llmConfig });
    expect(on.tools.length).toBeGreaterThan(10);
  });
});

describe('run_chapter_workflow', () => {
  function workflowTool(run: RunDeepChapterGeneration, onToolEvent?: (e: ToolEvent) => void) {
    const registry = new ToolRegistry();
    registerAgentTools(registry, {
      wikiPath: '/p/wiki',
      projectPath: '/p',
      llmConfig,
      chapterWritingLlmConfig: { ...llmConfig, model: 'writer' },
      aiWorkflowMode: 'standard',
      runDeepChapterGeneration: run,
      getPlanBlueprint: () => '  已确认的计划  ',
      getSelectedSkillsPrompt: () => '技能',
      onToolEvent,
    });
    return registry.get('run_chapter_workflow')!;
  }

  it('passes the request, relays stage events and hands over the final content', async () => {
    const run = vi.fn<RunDeepChapterGeneration>(async (_req, _signal, cb) => {
      cb.onStage?.({ stage: 'draft', status: 'started', title: '生成正文' });
      cb.onStage?.({ stage: 'review', status: 'error', title: '审稿', detail: '超时' });
      cb.onActivity?.({ kind: 'note' });
      return { finalContent: '  终稿  ', revised: true, taskBrief: '任务书', report: '报告' };
    });
    const events: ToolEvent[] = [];
    const final = vi.fn();
    const activity = vi.fn();
    const out = await workflowTool(run).execute({ userRequest: '写第5章', chapterNumber: '5', workflowMode: 'turbo' }, undefined, {
      callId: 'call_9',
      toolName: 'run_chapter_workflow',
      onToolEvent: (e) => events.push(e),
      onFinalContent: final,
      onActivityEvent: activity,
    });
    expect(run.mock.calls[0][0]).toEqual({
      projectPath: '/p',
      userRequest: '写第5章',
      chapterNumber: 5,
      llmConfig: { ...llmConfig, model: 'writer' },
      aiWorkflowMode: 'standard',
      planBlueprint: '已确认的计划',
      skillsPrompt: '技能',
    });
    expect(events.map((e) => [e.type, e.callId, e.parentCallId, e.result])).toEqual([
      ['call_started', 'call_9:draft', 'call_9', '生成正文'],
      ['error', 'call_9:review', 'call_9', '超时'],
    ]);
    expect(events[1].params).toEqual({ title: '审稿', detail: '超时' });
    expect(activity).toHaveBeenCalledWith({ kind: 'note', callId: 'call_9' });
    expect(final).toHaveBeenCalledWith('终稿');
    expect(out).toBe('章节工作流完成。\n是否返修：是\n任务书：任务书\n执行报告：\n报告\n最终正文：\n终稿');
  });

  it('refuses a blank request and builds its fallback from the goal', async () => {
    const run = vi.fn<RunDeepChapterGeneration>();
    const tool = workflowTool(run);
    expect(await tool.execute({ userRequest: '  ' }, undefined, { callId: 'c', toolName: 't' })).toBe('错误：缺少 userRequest，无法运行章节工作流。');
    expect(run).not.toHaveBeenCalled();
    expect(tool.buildRequiredToolFallbackParams!({ taskGoal: '写下一章' })).toEqual({ userRequest: '写下一章' });
    expect(tool).toMatchObject({ permission: 'auto', executeTimeoutMs: 0, finalizesRun: true });
  });
});
