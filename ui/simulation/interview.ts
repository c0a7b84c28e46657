// Interviews: the model answers in a character's voice, knowing only what that character knows at
// the end of the run. A new interview starts with a background exchange; later questions carry the
// conversation so far instead. Saved interviews export as Markdown beside their files.
import type { ChatMessage, LlmConfig } from '../llm';
import { createDirectory, writeFileAtomic } from '../project/fs';
import { cleanNameText, fitSegment, hashedSegment } from '../project/safe-paths';
import { interviewExportPath, simulationPath, type InterviewMessage, type InterviewSession, type SavedInterview } from '../context/story-framework';
import { eventLine } from './blackboard';
import { streamOf, type SimDeps } from './model-calls';
import type { SimulationAgent, SimulationState } from './records';
import { defaultSimContext, randomBase36, type SimContext } from './sim-context';

export function feelingOf(value: number): string {
  if (value > 30) return '有好感';
  if (value < -30) return '有敌意';
  if (value > 0) return '印象不错';
  if (value < 0) return '有些不满';
  return '态度中立';
}

export function interviewSystemPrompt(agent: SimulationAgent): string {
  const lines = [
    `你正在以小说角色「${agent.name}」的身份接受采访/对话。`,
    '【核心规则 - 必须严格遵守】',
    `1. 你就是「${agent.name}」本人，不是AI助手，不要跳出角色。`,
    '2. 严格基于你的认知范围回答：你只知道你亲身经历、亲眼看到、亲耳听到的事情。',
    '3. 你不知道的事情必须明确表示「我不知道」或「我不清楚」，绝不能编造你不知道的信息。',
    '4. 绝对禁止全知视角：你不知道其他角色的内心想法，不知道剧情走向，不知道作者的安排。',
    '5. 保持你的性格和说话风格，回答要自然、像真实的人物对话。',
    '6. 用纯文本回复，不要输出JSON，不要使用markdown格式，不要加入舞台指示或动作描写括号。',
  ];
  if (agent.personality.length > 0) lines.push(`你的性格：${agent.personality.join('、')}`);
  if (agent.speakingStyle) lines.push(`你的说话风格：${agent.speakingStyle}`);
  return lines.join('\n');
}

export function interviewBackground(agent: SimulationAgent, state: Pick<SimulationState, 'activeAgents' | 'timelineEvents'>): string {
  const lines = ['【你的身份】', `姓名：${agent.name}`, `档案：${agent.profile}`];
  if (agent.soul) lines.push(`角色灵魂：${agent.soul}`);
  lines.push('', '【你知道的信息】');
  const known = agent.knowledgeScope.slice(-20);
  if (known.length > 0) lines.push(...known);
  else lines.push('（目前你了解的信息有限）');
  const unknown = agent.cognition?.doesNotKnow ?? [];
  if (unknown.length > 0) lines.push('', '【你绝对不知道的事情（禁止提及）】', ...unknown);
  lines.push('', '【你对其他角色的情感】');
  const feelings = [...agent.memory.sentiments.entries()].filter(([id]) => id !== agent.characterId);
  if (feelings.length === 0) lines.push('（你目前对其他角色没有特别的情感倾向）');
  for (const [id, value] of feelings) lines.push(`- 对 ${state.activeAgents.get(id)?.name ?? id}：${feelingOf(value)}（好感度 ${value}）`);
  const seen = new Set(agent.memory.observedEvents);
  const observed = state.timelineEvents.filter((e) => seen.has(e.id) || e.observableBy.includes(agent.characterId));
  if (observed.length > 0) lines.push('', '【你最近经历/观察到的事情】', ...observed.slice(-10).map((e) => `- ${eventLine(e)}`));
  lines.push('', '【你当前的状态】', `当前目标：${agent.currentGoal}`, `情绪状态：${agent.emotionalState}`);
  return `${lines.join('\n')}\n\n以上是你的背景信息。采访即将开始，请根据后续提问自然地以角色身份回答。`;
}

export function interviewMessages(agent: SimulationAgent, state: Pick<SimulationState, 'activeAgents' | 'timelineEvents'>, session: InterviewSession, question: string): ChatMessage[] {
  const messages: ChatMessage[] = [{ role: 'system', content: interviewSystemPrompt(agent) }];
  if (session.messages.length === 0) {
    messages.push({ role: 'user', content: interviewBackground(agent, state) }, { role: 'assistant', content: '我准备好了，请问吧。' });
  }
  for (const m of session.messages) {
    if (m.role === 'user') messages.push({ role: 'user', content: m.content });
    else messages.push({ role: 'assistant', content: m.content, ...(m.reasoning_content ? { reasoning_content: m.reasoning_content } : {}) });
  }
  messages.push({ role: 'user', content: question });
  return messages;
}

export const messageId = (ctx: SimContext) => `msg_${Math.trunc(ctx.now())}_${randomBase36(ctx, 6)}`;

export async function interviewAgent(
  input: {
    llmConfig: LlmConfig;
    agent: SimulationAgent;
    simulationState: Pick<SimulationState, 'activeAgents' | 'timelineEvents'>;
    userPrompt: string;
    signal?: AbortSignal;
    onToken?: (token: string) => void;
    session: InterviewSession;
    onDone?: (text: string, session: InterviewSession) => void;
    onError?: (error: Error) => void;
  },
  deps?: SimDeps,
  ctx: SimContext = defaultSimContext(),
): Promise<{ fullText: string; session: InterviewSession }> {
  const messages = interviewMessages(input.agent, input.simulationState, input.session, input.userPrompt);
  let text = '';
  let reasoning = '';
  let failure: Error | null = null;
  try {
    await streamOf(deps)(
      input.llmConfig,
      messages,
      {
        onToken: (t) => {
          text += t;
          input.onToken?.(t);
        },
        onReasoningToken: (t: string) => {
          reasoning += t;
        },
        onDone: () => undefined,
        onError: (e) => {
          failure ??= e instanceof Error ? e : new Error(String(e));
        },
      },
      input.signal,
    );
  } catch (e) {
    failure ??= e instanceof Error ? e : new Error(String(e));
  }
  if (failure) {
    input.onError?.(failure);
    throw failure;
  }
  const at = new Date(ctx.now()).toISOString();
  const session: InterviewSession = {
    ...input.session,
    messages: [
      ...input.session.messages,
      { id: messageId(ctx), role: 'user', content: input.userPrompt, timestamp: at },
      { id: messageId(ctx), role: 'agent', content: text, timestamp: at, agentId: input.agent.characterId, agentName: input.agent.name, ...(reasoning ? { reasoning_content: reasoning } : {}) },
    ],
  };
  input.onDone?.(text, session);
  return { fullText: text, session };
}

const hhmm = (iso: string) => {
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? '--:--' : d.toLocaleTimeString('zh-CN', { hour: '2-digit', minute: '2-digit', hour12: false });
};
const local = (iso: string | number) => new Date(iso).toLocaleString('zh-CN');

export function interviewMarkdown(name: string, messages: readonly InterviewMessage[], saved: Pick<SavedInterview, 'frameworkTitle' | 'createdAt'> | null, now: number): string {
  const lines = [`# 与「${name}」的对话`, ''];
  if (saved?.frameworkTitle) lines.push(`> 故事框架：${saved.frameworkTitle}`);
  if (saved?.createdAt) lines.push(`> 创建时间：${local(saved.createdAt)}`);
  lines.push(`> 导出时间：${local(now)}`, `> 消息数量：${messages.length}`, '', '---', '');
  for (const m of messages) {
    lines.push(m.role === 'user' ? `**[${hhmm(m.timestamp)}] 采访者：**` : `**[${hhmm(m.timestamp)}] ${m.agentName ?? name}：**`, '', m.content.trim(), '', '---', '');
  }
  return lines.join('\n');
}

// The export's name ends "_{ISO time with - for : and .}.md", 28 bytes.
const EXPORT_SUFFIX_SAMPLE = `_${new Date(0).toISOString().replace(/[:.]/g, '-')}.md`;

/** The character's part of an export file name. A name a file name can hold whole is kept as it
 * is; one that had to be cleaned (control characters, path characters) or cut carries a hash of
 * the name as given, so that 林/渊 and 林_渊 never share an export. */
export function interviewExportName(name: string): string {
  const raw = String(name ?? '');
  const cleaned = cleanNameText(raw).replace(/[\\/:*?"<>|]/g, '_') || '角色';
  const suffix = EXPORT_SUFFIX_SAMPLE;
  const part = cleaned === raw ? fitSegment(cleaned, suffix) : hashedSegment(cleaned, suffix, { hashOf: raw });
  return part.slice(0, -suffix.length);
}

export async function exportInterview(projectPath: string, source: { name: string; messages: readonly InterviewMessage[] } | SavedInterview, now: () => number = Date.now): Promise<string> {
  const ms = now();
  const saved = 'session' in source ? source : null;
  const name = 'session' in source ? source.agentName : source.name;
  const messages = 'session' in source ? source.session.messages : source.messages;
  await createDirectory(simulationPath(projectPath, 'interviews'));
  const path = interviewExportPath(projectPath, interviewExportName(name), new Date(ms).toISOString());
  await writeFileAtomic(path, interviewMarkdown(name, messages, saved, ms));
  return path;
}
