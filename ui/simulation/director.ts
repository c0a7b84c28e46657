// The director: after a node, a model rates it on seven dimensions and, for a weak node, may plant
// an event that opens the next one. An unreadable answer gives a neutral evaluation.
import type { LlmConfig } from '../llm';
import { collectStream, type SimDeps } from './model-calls';
import type { DirectorEvaluation, DirectorScores, StoryNode, TimelineEvent } from './records';

const DIMENSIONS: ReadonlyArray<[keyof DirectorScores, string, string, string, string]> = [
  ['tension', '张力', '平淡无冲突', '有一定冲突', '冲突激烈、悬念十足'],
  ['pace', '节奏', '拖沓或仓促', '节奏尚可', '张弛有度'],
  ['characterUtilization', '角色利用率', '多数角色闲置', '部分角色参与', '每个角色都有作用'],
  ['characterArc', '人物弧光', '人物毫无变化', '略有变化', '人物有明显成长或转变'],
  ['infoDensity', '信息密度', '信息空洞', '信息适中', '信息丰富且有效'],
  ['emotionalResonance', '情感共鸣', '情感空洞', '有一定情感', '情感动人'],
  ['logicConsistency', '逻辑自洽', '逻辑混乱', '基本合理', '因果严密'],
];

export const DIRECTOR_SYSTEM_PROMPT = [
  '你是一位资深的小说导演，负责评估故事节点的质量并提供改进建议。',
  '',
  '【你的任务】',
  '请从以下七个维度为这个节点打分（每项1-5分）：',
  ...DIMENSIONS.map(([key, label, one, three, five]) => `- ${key}（${label}）：1分=${one}，3分=${three}，5分=${five}`),
  '同时给出：',
  '- highlights：2-3条亮点',
  '- issues：1-2条问题',
  '- suggestion：一句话改进建议',
  '- shouldInjectEvent：是否需要为下一节点注入突发事件（仅当 totalScore < 3 时为 true）',
  '- injectEvent：可选，用于开启下一节点的突发事件',
  '',
  '【输出格式】',
  '严格输出一个JSON对象，不要使用markdown：',
  '{"scores":{"tension":3,"pace":3,"characterUtilization":3,"characterArc":3,"infoDensity":3,"emotionalResonance":3,"logicConsistency":3},"totalScore":3,"highlights":["亮点"],"issues":["问题"],"suggestion":"建议","shouldInjectEvent":false,"injectEvent":""}',
  '',
  '【注意】',
  '- 只有 totalScore 低于 3 时 shouldInjectEvent 才为 true。',
  '- 注入的事件必须具体，能打破当前局面。',
  '- 评估必须基于节点内实际发生的事件。',
  '只输出JSON对象，不要输出任何其他文字。',
].join('\n');

export function directorUserPrompt(node: StoryNode, events: readonly TimelineEvent[], worldRules: string): string {
  return [
    '【世界观规则】',
    worldRules,
    '',
    '【节点信息】',
    `节点标题：${node.title}`,
    `节点阶段：${node.phase}`,
    `节点目标：${node.goal}`,
    `核心冲突：${node.coreConflict}`,
    `涉及角色：${node.involvedCharacters.join('、')}`,
    `预期结果：${node.expectedOutcome || '无'}`,
    '',
    '【节点内发生的事件】',
    ...(events.length > 0 ? events.map((e) => `[${e.round}] ${e.actorName}(${e.actionType}): ${e.content}`) : ['（无事件）']),
    '',
    '请根据以上信息，以导演视角评估这个节点的质量，并输出JSON。',
  ].join('\n');
}

export function defaultEvaluation(): DirectorEvaluation {
  const scores = Object.fromEntries(DIMENSIONS.map(([k]) => [k, 3])) as unknown as DirectorScores;
  return { scores, totalScore: 3, highlights: [], issues: [], suggestion: '', shouldInjectEvent: false };
}

function tryObject(text: string): Record<string, unknown> | null {
  try {
    const v = JSON.parse(text);
    return v && typeof v === 'object' && !Array.isArray(v) ? v : null;
  } catch {
    return null;
  }
}

const clamp = (v: number) => Math.min(5, Math.max(1, v));
const textsOf = (v: unknown) => (Array.isArray(v) ? v.filter((x) => typeof x === 'string').map((x) => x.trim()).filter(Boolean) : []);

export function parseDirectorReply(reply: string): DirectorEvaluation {
  const text = reply.trim();
  const fenced = /```(?:json)?\s*\n?([\s\S]*?)```/i.exec(text);
  const start = text.indexOf('{');
  const end = text.lastIndexOf('}');
  const obj = tryObject(text) ?? (fenced ? tryObject(fenced[1].trim()) : null) ?? (start >= 0 && end > start ? tryObject(text.slice(start, end + 1)) : null);
  if (!obj) return defaultEvaluation();
  const raw = (obj.scores && typeof obj.scores === 'object' ? obj.scores : {}) as Record<string, unknown>;
  const scores = Object.fromEntries(DIMENSIONS.map(([k]) => [k, Math.round(clamp(typeof raw[k] === 'number' && Number.isFinite(raw[k]) ? (raw[k] as number) : 3))])) as unknown as DirectorScores;
  const values = Object.values(scores) as number[];
  const totalScore = typeof obj.totalScore === 'number' && Number.isFinite(obj.totalScore) ? clamp(obj.totalScore) : clamp(values.reduce((a, b) => a + b, 0) / values.length);
  const inject = typeof obj.injectEvent === 'string' && obj.injectEvent.trim() ? obj.injectEvent.trim() : undefined;
  return {
    scores,
    totalScore,
    highlights: textsOf(obj.highlights),
    issues: textsOf(obj.issues),
    suggestion: typeof obj.suggestion === 'string' ? obj.suggestion.trim() : '',
    shouldInjectEvent: obj.shouldInjectEvent === true,
    ...(inject ? { injectEvent: inject } : {}),
  };
}

export async function evaluateNodeWithDirector(
  input: { node: StoryNode; nodeTimelineEvents: readonly TimelineEvent[]; worldRules: string; llmConfig: LlmConfig; signal?: AbortSignal },
  deps?: SimDeps,
): Promise<DirectorEvaluation> {
  const { text, error } = await collectStream(
    deps,
    input.llmConfig,
    [
      { role: 'system', content: DIRECTOR_SYSTEM_PROMPT },
      { role: 'user', content: directorUserPrompt(input.node, input.nodeTimelineEvents, input.worldRules) },
    ],
    input.signal,
  );
  if (error) throw error;
  if (input.signal?.aborted) return defaultEvaluation();
  return parseDirectorReply(text);
}
