// The six tools an agent may call before it decides: remember what it saw, look at this round's
// public acts, ask another character, look inward, investigate a rumour, and retell one.
import { ToolRegistry } from '../agent/tool-registry';
import { eventLine, recordEvent, visibleEvents } from './blackboard';
import type { Blackboard, SimulationAgent, SimulationState, TimelineEvent } from './records';
import { applyInvestigation, findRumorByDescription, investigationVerdict, spreadRumor } from './rumors';
import { counterId, isoNow, type SimContext } from './sim-context';

export interface ToolScope {
  state: SimulationState;
  /** The node being played: a question is recorded there. */
  nodeIndex: number;
  ctx: SimContext;
}

const lines = (events: TimelineEvent[]) => (events.length > 0 ? events.map((e) => `- ${eventLine(e)}`).join('\n') : '（暂无可见事件）');
const text = (v: unknown) => (typeof v === 'string' ? v.trim() : v === undefined || v === null ? '' : String(v).trim());

export function buildAgentTools(agent: SimulationAgent, board: Blackboard, scope: ToolScope): ToolRegistry {
  const registry = new ToolRegistry();
  const id = agent.characterId;
  registry.register({
    name: 'recall',
    description: '回忆历史上你亲眼所见的事件，帮助理解当前局势。',
    category: 'read',
    parameters: { limit: { type: 'integer', description: '最多回忆多少条事件（默认20条）', required: false } },
    execute: async (args) => {
      const n = typeof args.limit === 'number' && Number.isFinite(args.limit) ? Math.max(0, Math.floor(args.limit)) : 20;
      return lines(n > 0 ? visibleEvents(board, id).slice(-n) : []);
    },
  });
  registry.register({
    name: 'observe',
    description: '观察当前轮次其他角色的公开行为和言论。',
    category: 'read',
    parameters: {},
    execute: async () => {
      const round = board.roundPlans.length > 0 ? board.roundPlans[board.roundPlans.length - 1].round : 0;
      return lines(board.publicEvents.filter((e) => e.round === round && e.actorId !== id));
    },
  });
  registry.register({
    name: 'inquire',
    description: '向另一个角色提出问题，对方下一轮可以看到你的问题并可能回应。',
    category: 'write',
    permission: 'auto',
    parameters: {
      target: { type: 'string', description: '目标角色的名字', required: true },
      question: { type: 'string', description: '你想问的问题内容', required: true },
    },
    execute: async (args) => {
      const target = text(args.target);
      const question = text(args.question);
      if (!target || !question) return '错误：必须指定 target 和 question 参数';
      const found = [...board.allAgents.values()].find((a) => a.name === target || a.characterId === target);
      const targetId = found?.characterId ?? target;
      const targetName = found?.name ?? target;
      const event: TimelineEvent = {
        id: counterId(scope.ctx, 'inquire'),
        round: scope.state.currentRound,
        nodeIndex: scope.nodeIndex,
        actorId: id,
        actorName: agent.name,
        actionType: 'speak',
        content: question,
        targetId,
        targetName,
        observableBy: [...new Set([id, targetId])],
        impacts: [{ characterId: targetId, type: 'knowledge', detail: `${targetName}听到了${agent.name}的提问` }],
        timestamp: isoNow(scope.ctx),
      };
      recordEvent(board, event);
      return `已向 ${targetName} 提出问题：${question}`;
    },
  });
  registry.register({
    name: 'introspect',
    description: '审视自己的内心状态：情绪、目标、性格、说话风格、对他人的情感等。',
    category: 'read',
    parameters: {},
    execute: async () => {
      const out = ['【内心审视】', `当前目标：${agent.currentGoal}`, `情绪状态：${agent.emotionalState}`];
      if (agent.personality.length > 0) out.push(`性格关键词：${agent.personality.join('、')}`);
      if (agent.speakingStyle) out.push(`说话风格：${agent.speakingStyle}`);
      const others = [...agent.memory.sentiments].filter(([other]) => other !== id);
      if (agent.memory.sentiments.size > 0) out.push('', '【对他人的情感】', ...others.map(([other, v]) => `- 角色[${other}]：好感度 ${v}`));
      if (agent.memory.recentDecisions.length > 0) out.push('', '【最近的决策】', ...agent.memory.recentDecisions.slice(-5).map((d) => `- ${d}`));
      if (agent.knowledgeScope.length > 0) out.push('', '【知道的信息】', agent.knowledgeScope.join('；'));
      return out.join('\n');
    },
  });
  registry.register({
    name: 'investigate',
    description: '调查验证你听到的某条传闻的真伪。传入传闻的内容描述。',
    category: 'write',
    permission: 'auto',
    parameters: { rumorDescription: { type: 'string', description: '传闻的内容描述', required: true } },
    execute: async (args) => {
      const description = text(args.rumorDescription);
      if (!description) return '错误：必须指定 rumorDescription 参数';
      const rumor = findRumorByDescription(board, id, description);
      if (!rumor) return '未找到匹配的传闻，请确认你描述的传闻内容是否准确。';
      return applyInvestigation(board, id, rumor.id, investigationVerdict(rumor.distortion, scope.ctx));
    },
  });
  registry.register({
    name: 'spread_rumor',
    description: '把一条你知道的传闻告诉另一个角色。可以加上你自己的描述和评价。注意选择你信任的角色来传播。',
    category: 'write',
    permission: 'auto',
    parameters: {
      rumorId: { type: 'string', description: '要传播的传闻 ID', required: true },
      targetAgentId: { type: 'string', description: '告诉谁（角色 ID）', required: true },
      message: { type: 'string', description: '你说的内容（对传闻的描述、补充或评价）', required: true },
    },
    execute: async (args) => {
      const rumorId = text(args.rumorId);
      const targetId = text(args.targetAgentId);
      if (!rumorId || !targetId) return '错误：必须指定 rumorId 和 targetAgentId 参数';
      const { newRumor, targetBelieved } = spreadRumor(board, rumorId, id, targetId, text(args.message), scope.ctx);
      if (!newRumor) return '传播失败，找不到传闻或目标角色';
      const d = newRumor.distortion.toFixed(2);
      return targetBelieved
        ? `传播成功！新传闻 ID：${newRumor.id}，目标角色相信了这条传闻。新失真度：${d}`
        : `传播成功！新传闻 ID：${newRumor.id}，目标角色对这条传闻持怀疑态度，没有完全相信。新失真度：${d}`;
    },
  });
  return registry;
}
