// Which outline module a request names: a table of patterns tried in order, the first match naming
// the module, and the request test that only counts a text asking for something to be written.

interface ModulePattern {
  module: string;
  test: (text: string) => boolean;
}

const any = (...words: string[]) => (t: string) => words.some((w) => t.includes(w));

export const MODULE_PATTERNS: readonly ModulePattern[] = [
  { module: '章节细纲', test: (t) => /第?\d+章[\s\S]{0,12}?大纲/.test(t) || any('章纲', '章节细纲', '章节大纲', '细纲')(t) },
  { module: '卷纲', test: any('卷纲', '分卷大纲') },
  { module: '人物小传', test: any('人物', '角色') },
  { module: '组织势力设定', test: any('组织势力', '势力设定') },
  { module: '力量体系', test: any('力量体系', '能力体系') },
  { module: '金手指设定', test: any('金手指', '系统设定') },
  { module: '地理设定', test: any('地理设定', '地点设定', '地图') },
  { module: '背景设定', test: any('背景设定', '世界观') },
  { module: '伏笔计划', test: any('伏笔') },
  { module: '大纲质量检查', test: any('大纲质量') },
  // "大纲" names the whole book unless it follows 章, 节 or 卷 (those are other modules' words).
  { module: '故事大纲', test: (t) => any('故事大纲', '总纲')(t) || /(?:^|[^章节卷])大纲/.test(t) },
];

/** The module of the first pattern the text matches, or null. */
export function firstModuleMatch(text: string): string | null {
  return MODULE_PATTERNS.find((p) => p.test(text))?.module ?? null;
}

const REQUEST_VERBS = ['生成', '编写', '完善', '补充', '细化', '扩写', '修改', '重写', '续写', '改写', '写一本', '写一部', '写一篇', '写个', '写本'];

/** The module a request asks to have written; a text without a writing verb names none. */
export function detectRequestedModule(text: string): { module: string } | null {
  if (!REQUEST_VERBS.some((v) => text.includes(v))) return null;
  const module = firstModuleMatch(text);
  return module ? { module } : null;
}

/** The workflow's name for the same test: one function answers both. */
export const detectRequestModule = detectRequestedModule;
