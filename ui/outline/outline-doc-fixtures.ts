// Complete volume and chapter outline data for tests: every field filled so that one edit shows
// one fault.
import { STORY_STAGES } from '../project/skills/outline-contract';

export const BEATS = '平升起紧顶落缓升紧顶落悬';

export function fullStory(i: number): Record<string, unknown> {
  return {
    id: i + 1,
    range: `${i * 12 + 1}-${i * 12 + 12}`,
    title: `故事${i + 1}`,
    deliver: '交付',
    gift: '获得',
    mid: '身份反转',
    twist: '规则反转',
    hook: `引线${i + 1}`,
    climax: '高潮',
    beats: BEATS,
    line: { main: '主线', sub: [{ n: '师门', v: `支线${i + 1}` }], daily: { v: '日常', u: '喘息' } },
    st: STORY_STAGES.map((stage) => ({ stage, who: '林风', use: '推动', p: ['甲', '乙', '丙'], pay: '兑现' })),
    link: '',
  };
}

export function fullVolume(): Record<string, unknown> {
  return {
    title: '第一卷 青云',
    goal: '入门',
    stories: Array.from({ length: 10 }, (_, i) => fullStory(i)),
    position: { pitch: 'a', theme: 'b', narrative: 'c', structure: 'd', chapters: '120', ending: 'e' },
    roles: ['引路', '主角', '阻力', '镜子', '代价', '预埋'].map((n) => ({ n, v: '说明' })),
    foreshadows: [{ v: '玉佩', seed: '故事1', pay: '故事3' }],
    cast: [{ n: '林风', role: '主角', stories: '1-10', u: '主视角' }],
    escalation: Array.from({ length: 10 }, (_, i) => ({ stake: `赌注${i}`, lose: '失', rise: '升' })),
    debts: [{ q: '身世', from: '故事1', plan: '下一卷' }],
    rivals: [{ n: '赵家', moves: [{ v: '打压' }, { v: '围杀' }] }],
    growth: [{ n: '林风', gains: '剑意', state: '炼气' }],
    places: [{ n: '青云宗', kind: '组织', stories: '1-10', u: '主场' }],
  };
}

const STAGES = ['起①', '起②', '起③', '承①', '承①', '承②', '承②', '承③', '转①', '转②', '合①', '合②'];

export function fullChapter(n: number): Record<string, unknown> {
  return {
    n,
    title: `第${n}章标题`,
    stage: STAGES[(n - 1) % 12],
    beat: BEATS[(n - 1) % 12],
    expect: '好奇',
    time: `第${n}天`,
    place: '青云宗',
    seedFores: n === 1 ? '玉佩' : '',
    payFores: n === 3 ? '玉佩' : '',
    info: { attr: '主线', mood: '紧张', words: '2500字', goal: '入门' },
    carry: { hook: n > 1 ? '上章钩子' : '', left: '', heroState: '', castState: '', fores: '', expect: '' },
    position: { main: '主线推进', advance: '推进', charArc: '', relation: '', whyRead: '', newExpect: '' },
    digest: '林风入门',
    events: Array.from({ length: 6 }, (_, i) => ({ what: `事${i}`, cause: '因', action: '做', result: '果', use: '用' })),
    keywords: { scene: '山门' },
    conditions: { enter: 'a', trigger: 'b', interact: 'c', result: 'd' },
    fourBeat: { open: 'a' },
    moodCurve: ['开局', '中段', '峰值', '结尾'].map((node) => ({ node, state: 's' })),
    sell: { first: '看点' },
    expand: [{ info: '身世', how: '回忆' }],
    visual: { env: '雾', memory: '剑鸣' },
    foreshadow: { hookType: '悬念' },
    castChanges: [{ who: '林风', role: '主角' }, { who: '赵天', role: '对手' }],
    worldUpdate: { item: '玉佩' },
    rules: { must: '写到入门' },
    handover: { nextStart: '下一章开场' },
    checks: ['三行内入戏', '明确变化', '因果', '记忆点', '微细节', '爽点', '回收', '埋', '钩子', '交接'],
  };
}

