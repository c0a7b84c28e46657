// What the model is told. Before skills are chosen: the bound story framework, the base system
// prompt and the Context Hub's preparation of the turn. After: the system prompt (cacheable
// rules and the hub's blocks, or the chain's prompt with the novel's context pack), the writer's
// message with its @ references, and the history, saved chapters stubbed where they can be read.
import {
  buildCacheBlocks,
  defaultContextTokenBudget,
  maxContextSizeOf,
  type ChatContentPart,
  type ChatMessage as LlmMessage,
} from '../../../llm';
import { withDeAiTaskPrefix } from '../../rewrite/de-ai-text';
import { goldenThreeBlock } from '../../chapter-workflow/prompts';
import type { Conversation, ReferenceToken } from '../chat-store';
import { historyForSummary } from '../../../chat/context-usage';
import { stubSavedChapters } from './follow-ups';
import { buildChatSystemPrompt } from './protocols';
import { intentInstructionBlock, isWritingIntent, splitOutlineProtocol, type TaskRoute } from './route-task';
import type { ContextPreparation, ContextStepRequest, OpenTurn, TurnContext, TurnEnv, TurnPrompt, TurnSkills } from './turn-record';
import { useTurnStore } from './turn-store';

export function referenceLine(r: ReferenceToken, i: number): string {
  let line = `${i + 1}. 类型：${r.category}；标题：${r.title}`;
  if (r.path) line += `；路径：${r.path}`;
  if (r.skillId) line += `；技能ID：${r.skillId}`;
  if (r.conversationId) line += `；会话ID：${r.conversationId}`;
  return line;
}

export function userContentText(text: string, references: ReferenceToken[]): string {
  if (references.length === 0) return text;
  return [
    text,
    '',
    '## 本条消息附带的 @ 引用',
    '用户希望你参考下列内容。请不要臆测引用正文；如需具体内容，请使用可用工具按路径、标题、技能ID或会话ID读取。',
    ...references.map(referenceLine),
  ].join('\n');
}

export function contextIntentFor(route: TaskRoute | null, conversation: { deAiMode?: boolean; selectedDeAiSkillId?: string | null } | undefined): ContextStepRequest['intent'] {
  if (conversation?.deAiMode || conversation?.selectedDeAiSkillId || route?.intent === 'review_chapter') return 'review';
  if (route?.intent === 'lint_chapter') return 'lint';
  if (!route || route.intent === 'general_chat' || route.intent.endsWith('_query') || route.intent === 'search_plot') return 'question';
  return 'generate';
}

/**
 * The base prompt and the hub's preparation; an unreadable framework binding or a failed preparation
 * falls back quietly. The binding's title and the preparation are read side by side: the hub does
 * not read the base prompt, and the title's read would otherwise stand before all of the hub's.
 */
export async function prepareTurnContext(env: TurnEnv, turn: OpenTurn): Promise<TurnContext> {
  const { settings, route, mode, planExecuteActive } = turn;
  const lightChat = mode === 'fast' && route?.intent === 'general_chat';
  const framework = (async () => {
    try {
      return (await env.deps.boundFrameworkTitle?.()) ?? null;
    } catch (err) {
      console.warn('[chat] 读取故事框架绑定失败:', err);
      return null;
    }
  })();
  const preparing = settings.novelMode && route && !lightChat && env.deps.prepareContext ? prepareHubContext(env, turn, env.deps.prepareContext) : Promise.resolve(null);

  const boundFrameworkTitle = await framework;
  const outlineProtocol = !!route && isWritingIntent(route.intent) && mode === 'fast' && !planExecuteActive;
  const basePrompt = buildChatSystemPrompt({
    novelMode: settings.novelMode,
    projectName: settings.projectName,
    ingestMode: settings.ingestMode,
    planPhase: planExecuteActive && mode !== 'fast',
    workflowMode: mode,
    planExecuteEnabled: planExecuteActive,
    outlineProtocol,
    outlineProtocolChapter: route?.chapterNumber,
    writingWebSearchEnabled: settings.writingWebSearchEnabled,
    chatEditModeEnabled: settings.chatEditModeEnabled,
    boundFrameworkTitle,
  });
  return { basePrompt, lightChat, preparation: await preparing };
}

async function prepareHubContext(env: TurnEnv, turn: OpenTurn, prepare: NonNullable<TurnEnv['deps']['prepareContext']>): Promise<ContextPreparation | null> {
  const { route, llm } = turn;
  try {
    const preparation = await prepare({
      projectPath: turn.projectPath,
      surface: 'ai-chat',
      sessionId: turn.convId,
      task: turn.trimmed,
      intent: contextIntentFor(route, turn.conversation),
      chapterNumber: route?.chapterNumber,
      references: turn.request.references.map(referenceLine),
      history: turn.history.map((m) => ({ role: m.role, content: m.content })),
      contextSummary: turn.conversation?.contextSummary,
      maxContextSize: maxContextSizeOf(llm),
      assistantMessageId: turn.assistantId,
    });
    if (preparation?.snapshot !== undefined) {
      void Promise.resolve(preparation.snapshot).then((snapshot) => {
        if (snapshot !== undefined && env.message(turn.assistantId)) env.patchMessage(turn.assistantId, { contextHubSnapshot: snapshot });
      });
    }
    return preparation;
  } catch (err) {
    console.error('上下文中控准备失败，继续使用原有流程：', err);
    return null;
  }
}

/** The messages of the run, once the chain has chosen the skills (a context pack that cannot be rendered is left out). */
export async function composeTurnPrompt(env: TurnEnv, turn: OpenTurn, context: TurnContext, skills: TurnSkills): Promise<TurnPrompt> {
  const { settings, route, llm, trimmed, conversation } = turn;
  const { basePrompt, lightChat, preparation } = context;
  const { chain, skillsPrompt } = skills;

  const kzQuai = route && ['write_chapter', 'continue_chapter', 'rewrite_chapter'].includes(route.intent) ? env.deps.kzQuaiText?.() ?? '' : '';

  const golden = settings.novelMode && route && !lightChat ? goldenThreeBlock(trimmed, route.chapterNumber) : '';
  let novelContext = '';
  const instruction = route ? intentInstructionBlock(route).trim() : '';
  if (settings.novelMode && route && !lightChat) {
    try {
      let rendered = '';
      const budget = defaultContextTokenBudget({ maxContextSize: maxContextSizeOf(llm) });
      const pack = preparation?.contextPack ?? chain?.contextPack ?? (env.deps.buildNovelContextPack ? await env.deps.buildNovelContextPack({ projectPath: turn.projectPath, userMessage: trimmed, chapterNumber: route.chapterNumber }).catch(() => ({})) : null);
      if (pack && env.deps.renderContextPack) rendered = await env.deps.renderContextPack(pack, budget);
      novelContext = [instruction, golden, rendered.trim() ? `## 小说上下文包\n\n${rendered}` : ''].filter(Boolean).join('\n\n');
    } catch (err) {
      console.error('构建Agent小说上下文失败:', err);
      novelContext = '';
    }
  }

  const deAiContent = await loadDeAiSkill(turn, conversation);

  let systemContent: string | ChatContentPart[];
  let rulesText: string;
  let taskContext: ChatContentPart[] = [];
  const chainPrompt = chain?.finalSystemPrompt?.trim() ? chain.finalSystemPrompt : '';
  if (preparation) {
    const stableSource = chain?.stableSystemRulesPrompt || chain?.finalSystemRulesPrompt || basePrompt;
    const split = splitOutlineProtocol(stableSource, route?.chapterNumber);
    const chainRules = !!chain?.finalSystemRulesPrompt;
    const extras = [split.dynamicRules, chain?.dynamicSystemRulesPrompt ?? '', kzQuai ? `## KZ-QUAI 技能\n${kzQuai}` : '', chainRules ? '' : instruction, golden, chainRules ? '' : skillsPrompt].filter((x) => x.trim());
    const blocks = buildCacheBlocks(split.stableRules, { stableCore: preparation.stableCore, sessionSummary: preparation.sessionSummary, dynamicContext: preparation.dynamicContext }, extras);
    systemContent = blocks.systemContent;
    taskContext = blocks.taskContext;
    rulesText = [split.stableRules, ...extras].join('\n\n');
  } else {
    const parts = chainPrompt ? [chainPrompt] : [basePrompt, kzQuai ? `## KZ-QUAI 技能\n${kzQuai}` : '', novelContext];
    if (chainPrompt && kzQuai) parts.push(`## KZ-QUAI 技能\n${kzQuai}`);
    if (deAiContent) {
      parts.push('## 当前会话去AI味技能', deAiContent);
      if (skillsPrompt) parts.push(`## 当前会话写作技能\n${skillsPrompt}`);
    }
    systemContent = parts.filter((p) => p.trim()).join('\n');
    rulesText = systemContent;
  }

  let userText = userContentText(trimmed, turn.request.references);
  if (conversation?.deAiMode && !deAiContent) userText = withDeAiTaskPrefix(userText, true);
  const userContent: string | ChatContentPart[] = taskContext.length > 0 ? insertTask(userText, taskContext) : userText;

  let modelHistory = preparation ? historyForSummary(turn.history, preparation.sessionSummary, Math.min(4000, Math.floor(0.05 * maxContextSizeOf(llm)))) : turn.history;
  const readChapterAvailable = settings.novelMode && !lightChat && (!chain?.enabledToolNames || chain.enabledToolNames.includes('read_chapter'));
  if (readChapterAvailable) modelHistory = await stubSavedChapters(turn.projectPath, modelHistory, env.deps.stubDeps);
  const messages: LlmMessage[] = [
    { role: 'system', content: systemContent },
    ...modelHistory.map((m) => ({ role: m.role as 'user' | 'assistant', content: m.content, ...(typeof m.reasoning_content === 'string' ? { reasoning_content: m.reasoning_content } : {}) })),
    { role: 'user', content: userContent },
  ];
  return { systemContent, rulesText, userText, messages, modelHistory };
}

/** The conversation's de-AI skill; a skill that cannot be read leaves its warning above the composer. */
async function loadDeAiSkill(turn: OpenTurn, conversation: Conversation | undefined): Promise<string | null> {
  const { setup } = turn;
  if (!setup.deAiSkill || !(conversation?.deAiMode || conversation?.selectedDeAiSkillId)) return null;
  const loaded = await setup.deAiSkill(turn.convId);
  if (loaded.warning) useTurnStore.getState().setComposerWarning(loaded.warning);
  return loaded.content;
}

function insertTask(text: string, taskParts: ChatContentPart[]): ChatContentPart[] {
  const parts: ChatContentPart[] = [...taskParts, { type: 'text', text: '\n\n## 当前用户请求\n' }, { type: 'text', text }];
  return parts;
}
