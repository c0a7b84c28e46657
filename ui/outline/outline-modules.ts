// The outline modules the writer can ask for, in menu order: title, whether one file holds the
// module or each item gets its own, and what the module must cover (the request hint).

export type OutlineOutputMode = 'single' | 'per_item' | 'per_chapter';

export interface OutlineModule {
  key: string;
  title: string;
  outputMode: OutlineOutputMode;
  requestHint: string;
}

export const OUTLINE_MODULES: readonly OutlineModule[] = [
  {
    key: 'volumeOutline',
    title: '卷纲',
    outputMode: 'single',
    requestHint:
      '按卷纲折叠树生成：1 卷 = 10 个短故事 = 1 个大高潮，每个故事固定 10 个阶段（起3+承3+转2+合2），输出 Markdown 正文和 volumeOutlineData，由程序渲染为 HTML；有多卷时先确认要写哪一卷（默认第 1 卷）。',
  },
  {
    key: 'chapterOutlines',
    title: '章节细纲',
    outputMode: 'single',
    requestHint:
      '把选定的一个故事（10-12 章）拆成章节细纲：17 节结构和对齐字段齐全，节拍、章号和阶段逐字取自卷纲骨架，输出 Markdown 正文和 chapterOutlineData；有多卷或多个故事时先确认要写哪个故事（默认第一个未完成的故事）。',
  },
  { key: 'characterBriefs', title: '人物小传', outputMode: 'per_item', requestHint: '根据已有大纲和项目记忆，整理主要人物的小传、动机、弧线、关系网络与当前状态。' },
  { key: 'organizationsOutline', title: '组织势力设定', outputMode: 'per_item', requestHint: '根据已有大纲和项目记忆，补完组织、势力、阵营目标、关系、冲突与剧情作用。' },
  { key: 'powerSystem', title: '力量体系', outputMode: 'per_item', requestHint: '根据已有大纲和项目记忆，整理力量体系、等级规则、修炼路径、限制、代价与剧情作用。' },
  { key: 'goldenFinger', title: '金手指设定', outputMode: 'per_item', requestHint: '根据已有大纲和项目记忆，整理金手指/系统/外挂的规则、触发条件、成长路径、限制与剧情作用。' },
  { key: 'backgroundSetting', title: '背景设定', outputMode: 'single', requestHint: '根据已有大纲和项目记忆，整理世界观背景、时代风貌、文化习俗、历史沿革与核心设定规则。' },
  { key: 'geographySetting', title: '地理设定', outputMode: 'per_item', requestHint: '根据已有大纲和项目记忆，整理地理区域划分、重要地点、地域特色、势力分布地图。' },
  { key: 'foreshadowingPlan', title: '伏笔计划', outputMode: 'per_item', requestHint: '根据已有大纲和项目记忆，整理伏笔的埋设、推进、回收节奏与对应章节节点。' },
  { key: 'locationsOutline', title: '地点设定', outputMode: 'per_item', requestHint: '根据已有大纲和项目记忆，整理重要地点、地点规则、所属势力与剧情作用。' },
];

/** The module a name stands for: the same title, else the first whose title the name contains. */
export function findOutlineModule(name: string): OutlineModule | undefined {
  const n = name.trim();
  if (!n) return undefined;
  return OUTLINE_MODULES.find((m) => m.title === n) ?? OUTLINE_MODULES.find((m) => n.includes(m.title));
}
