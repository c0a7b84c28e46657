// What an agent is told when its turn comes: who it is, the act types it may choose, the JSON it
// must answer, and the scene as it alone knows it (its visible events and the rumours it heard).
import { eventLine, heardRumors, visibleEvents } from './blackboard';
import type { AgentAction, Blackboard, SimulationAgent, StoryNode } from './records';

export const ACTION_TYPES: ReadonlyArray<[string, string]> = [
  ['evaluate', '评价某人或某事，表达你的看法和判断'],
  ['pushPlot', '主动采取推动剧情发展的关键行动'],
  ['observe', '观察周围环境、人物或事态（不改变现状，只是获取信息）'],
  ['react', '对其他角色刚做出的行为做出即时反应'],
  ['speak', '与其他角色对话（说出台词）'],
  ['ally', '寻求结盟、合作、示好'],
  ['confront', '对抗、质疑、挑衅'],
  ['conceal', '隐瞒信息、假装不知道、掩饰真实想法'],
  ['investigate', '调查、探索、打听消息'],
];

const OUTPUT_SHAPE = [
  '{',
  '  "type": "行为类型(从上面列表选一个)",',
  '  "content": "行为的具体内容/说的话/内心想法",',
  '  "target": "目标角色名（可选，没有目标就不填）",',
  '  "visibility": "all(所有人可见) 或 target_only(仅目标可见) 或 self(仅自己可见/内心活动)",',
  '  "motivation": "你为什么做出这个行为的内心动机",',
  '  "plot_push": "这个行为如何推动剧情向节点目标发展"',
  '}',
];

export function systemPrompt(agent: SimulationAgent, withTools: boolean): string {
  const lines = [
    `你正在扮演小说中的真实角色「${agent.name}」。你不是AI助手，你就是这个角色本人。`,
    '',
    '【核心原则 - 必须严格遵守】',
    '1. 你是小说中的真实角色，只能基于你知道的信息行动，绝不能使用你不知道的信息。',
    '2. 绝对禁止全知视角：你不知道其他角色的内心想法，不知道没有发生在你面前的事情，不知道剧情走向。',
    '3. 严格遵循你的性格特征、说话风格和行为逻辑，不要跳出角色。',
    '4. 你的每个行为都应该有合理的动机，符合角色设定。',
    '',
    agent.personality.length > 0 ? `你的性格关键词：${agent.personality.join('、')}` : '',
    agent.speakingStyle ? `你的说话风格：${agent.speakingStyle}` : '',
  ];
  if (withTools) {
    lines.push(
      '',
      '【可用工具】',
      '你可以使用以下工具来帮助你做出决策：',
      '- recall：回忆历史上你亲眼所见的事件',
      '- observe：观察当前轮次其他角色的公开行为',
      '- inquire：向另一个角色提出问题（对方下一轮可见）',
      '- introspect：审视自己的内心状态（情绪、目标、性格等）',
      '',
      '【决策流程】',
      '1. 你可以先使用工具收集信息（回忆、观察、提问、内省）',
      '2. 收集足够信息后，输出你的最终行为决策',
    );
  }
  lines.push('', '【行为类型说明】你只能选择以下一种行为类型：', ...ACTION_TYPES.map(([t, m]) => `- ${t}：${m}`), '');
  lines.push(
    withTools
      ? '【输出格式】当你决定好最终行为后，必须输出一个严格的JSON对象，不要输出任何其他文字，不要使用markdown代码块：'
      : '【输出格式】你必须输出一个严格的JSON对象，不要输出任何其他文字，不要使用markdown代码块：',
    ...OUTPUT_SHAPE,
    '',
    '【可见性规则】',
    '- 公开的言行(speak/ally/confront/pushPlot的公开部分)用 all',
    '- 私下对话(speak带target)用 target_only',
    '- 内心想法(evaluate/observe的心理活动/conceal)用 self',
    '',
    '只输出JSON对象，不要输出任何其他文字。',
  );
  return lines.join('\n');
}

const AURA_LABELS: ReadonlyArray<[string, string]> = [
  ['styleDescription', '风格描述'],
  ['behaviorRules', '行为规则'],
  ['boundaries', '边界'],
  ['expressionDna', '表达 DNA'],
  ['mentalModel', '心智模型'],
  ['decisionHeuristics', '决策启发式'],
  ['valueAntiPatterns', '价值反模式'],
  ['honestyBoundaries', '诚实边界'],
  ['notes', '备注'],
];

export interface SceneInput {
  agent: SimulationAgent;
  node: StoryNode;
  nodeLog: readonly string[];
  worldRules: string;
  board: Blackboard;
  modeHint?: string;
  injectedEvent?: string;
}

/** The scene without its closing lines (shared by decisions, reactions and interviews). */
export function sceneBody(input: SceneInput): string[] {
  const { agent: a, node: n } = input;
  const out = ['【当前场景】', `节点 ${n.index}（${n.phase}）：${n.title}`, `核心冲突：${n.coreConflict}`, `本节点目标：${n.goal}`];
  if (n.causeFromPrev) out.push(`承前原因：${n.causeFromPrev}`);
  if (n.expectedOutcome) out.push(`预期结果：${n.expectedOutcome}`);
  if (n.involvedCharacters.length > 0) out.push(`涉及角色：${n.involvedCharacters.join('、')}`);
  out.push('', '【Agent 身份】', `姓名：${a.name}`);
  if (a.profile) out.push(`档案：${a.profile}`);
  if (a.soul) out.push(`灵魂：${a.soul}`);
  if (a.personality.length > 0) out.push(`性格关键词：${a.personality.join('、')}`);
  if (a.speakingStyle) out.push(`说话风格：${a.speakingStyle}`);
  if (a.aura) {
    out.push('', '【角色光环】');
    for (const [key, label] of AURA_LABELS) {
      const v = a.aura[key];
      if (typeof v === 'string' && v.trim()) out.push(`${label}：${v}`);
    }
  }
  out.push('', '【认知边界】');
  if (a.knowledgeScope.length > 0) out.push(`你知道的信息：${a.knowledgeScope.join('；')}`);
  const unknown = a.cognition?.doesNotKnow ?? [];
  if (unknown.length > 0) out.push(`你不知道的信息：${unknown.join('；')}`);
  out.push('【重要提醒】你只能基于你知道的信息行动，你不知道的事情绝对不能使用，绝不能表现出全知视角。', '', '【当前状态】', `当前目标：${a.currentGoal}`, `情绪状态：${a.emotionalState}`);
  if (a.memory.sentiments.size > 0) {
    out.push('', '【你对其他角色的情感】');
    for (const [id, v] of a.memory.sentiments) if (id !== a.characterId) out.push(`对角色[${id}]：好感度 ${v}`);
  }
  const log = input.nodeLog.slice(-8);
  if (log.length > 0) out.push('', '【近期事件】', ...log.map((l) => `- ${l}`));
  const seen = visibleEvents(input.board, a.characterId).slice(-10);
  if (seen.length > 0) out.push('', '【你观察到的最近事件】', ...seen.map((e) => `- ${eventLine(e)}`));
  const heard = heardRumors(input.board, a.characterId).slice(-5);
  if (heard.length > 0) {
    out.push('', '【你听到的传闻】', '注意：传闻（可信度低，可能失真），仅供参考，不要当作事实。');
    for (const r of heard) out.push(`- 第${r.round + 1}轮 [传闻（可信度低，可能失真）] ${r.content}（失真度约${Math.round(r.distortion * 100)}%）`);
  }
  if (input.worldRules) out.push('', '【世界规则】', input.worldRules);
  return out;
}

export function scenePrompt(input: SceneInput, withTools: boolean): string {
  const out = sceneBody(input);
  if (input.modeHint) out.push('', '【行为倾向】', input.modeHint);
  if (input.injectedEvent) out.push('', '【突发事件】', input.injectedEvent);
  const { node, agent } = input;
  out.push(
    '',
    withTools
      ? `当前是节点「${node.title}」，节点目标是：${node.goal}。请根据以上信息，以「${agent.name}」的视角决定你接下来要做的一个行为。你可以先使用工具收集信息，然后输出最终的JSON行为决策。`
      : `当前是节点「${node.title}」，节点目标是：${node.goal}。请根据以上信息，以「${agent.name}」的视角决定你接下来要做的一个行为，并严格按JSON格式输出。`,
  );
  return out.join('\n');
}

export function reactionPrompt(input: SceneInput, actorName: string, act: { type: string; content: string }): string {
  const scene = scenePrompt({ ...input, modeHint: undefined, injectedEvent: undefined }, false);
  return [
    scene,
    '',
    '【刚才发生的事情】',
    `${actorName}刚刚对你做出了行为：[${act.type}] ${act.content}`,
    '请你立即对此做出反应（react类型行为）。',
    '',
    `请以「${input.agent.name}」的视角，对${actorName}刚才的行为立即做出反应，输出JSON。`,
  ].join('\n');
}

export function narrateAction(action: Pick<AgentAction, 'type' | 'content' | 'target'>, name: string): string {
  const { content: c, target: t } = action;
  switch (action.type) {
    case 'speak':
      return t ? `${name} 对 ${t} 说：「${c}」` : `${name} 说：「${c}」`;
    case 'evaluate':
      return `${name} 心中评价：${c}`;
    case 'pushPlot':
      return `${name} 采取行动：${c}`;
    case 'observe':
      return `${name} 观察到：${c}`;
    case 'react':
      return t ? `${name} 对 ${t} 的反应：${c}` : `${name} 做出反应：${c}`;
    case 'ally':
      return t ? `${name} 向 ${t} 示好结盟：${c}` : `${name} 寻求合作：${c}`;
    case 'confront':
      return t ? `${name} 与 ${t} 对抗：${c}` : `${name} 采取对抗姿态：${c}`;
    case 'conceal':
      return `${name} 隐瞒了内心想法：${c}`;
    case 'investigate':
      return `${name} 调查：${c}`;
    case 'act':
      return `${name} 行动：${c}`;
    case 'decide':
      return `${name} 做出决定：${c}`;
    case 'conflict':
      return t ? `${name} 与 ${t} 发生冲突：${c}` : `${name} 冲突：${c}`;
    case 'cooperate':
      return t ? `${name} 与 ${t} 合作：${c}` : `${name} 合作：${c}`;
    case 'withhold':
      return `${name} 隐瞒信息：${c}`;
    default:
      return `${name}：${c}`;
  }
}
