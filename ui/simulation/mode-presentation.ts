// How the four simulation modes are presented (configuration form and branch panel).
import type { SimulationMode } from './records';

export interface ModePresentation {
  name: string;
  short: string;
  features: string[];
  bestFor: string;
  rounds: string;
  randomness: string;
  freedom: string;
  color: string;
}

export const MODE_PRESENTATION: Record<SimulationMode, ModePresentation> = {
  'event-driven': {
    name: '事件驱动',
    short: '按框架节点推进，节奏紧凑，剧情走向明确',
    features: ['严格按节点目标推进剧情', '角色倾向于主动行动推动事态', '随机事件较少，走向可控', '每轮所有角色都参与互动'],
    bestFor: '已有明确大纲，需要快速产出符合预期的剧情',
    rounds: '适中 (0.8x)',
    randomness: '低 (10%)',
    freedom: '低',
    color: '#3b82f6',
  },
  'free-emergence': {
    name: '自由涌现',
    short: '角色自由互动，剧情自然发展，惊喜多',
    features: ['不强制节点目标，剧情自然涌现', '角色更关注情感和关系变化', '随机事件较多，可能有意外发展', '每轮随机选择部分角色活跃'],
    bestFor: '探索角色可能性，寻找灵感和意外剧情',
    rounds: '较多 (1.5x)',
    randomness: '高 (25%)',
    freedom: '高',
    color: '#8b5cf6',
  },
  'decision-tree': {
    name: '决策树',
    short: '聚焦关键抉择，因果清晰，冲突感强',
    features: ['强调角色面临选择时的权衡', '重点关注决策的因果链', '对抗和决策类行为更多', '每轮聚焦关键角色互动'],
    bestFor: '强剧情冲突、权谋斗争、关键抉择场景',
    rounds: '标准 (1.0x)',
    randomness: '中 (15%)',
    freedom: '中',
    color: '#f59e0b',
  },
  hybrid: {
    name: '混合模式',
    short: '平衡推进与自由，综合表现佳，推荐首选',
    features: ['灵活选择行为类型，平衡推进与互动', '既有主线推进，也有角色自由发挥', '随机事件适中，既有惊喜也不失控', '大部分角色参与，互动丰富'],
    bestFor: '大多数场景，平衡可控性和创造性',
    rounds: '较多 (1.2x)',
    randomness: '中 (20%)',
    freedom: '中高',
    color: '#10b981',
  },
};
