/// <reference types="vite/client" />
// The six de-AI rule documents every project starts with. They are data only: a de-AI run sends
// the chosen document as the system message and nothing in it is ever executed or opened.
import comprehensive from './de-ai/comprehensive.md?raw';
import reduceExplanation from './de-ai/reduce-explanation.md?raw';
import dialogueNatural from './de-ai/dialogue-natural.md?raw';
import breakRegularity from './de-ai/break-regularity.md?raw';
import literaryRetain from './de-ai/literary-retain.md?raw';
import corpusStat from './de-ai/corpus-stat.md?raw';

export interface DeAiSkill {
  id: string;
  name: string;
  description: string;
  templateId: string;
  content: string;
  source: 'built-in' | 'project' | 'legacy';
  createdAt?: number;
  updatedAt?: number;
}

export type BuiltInDeAiTemplateId =
  | 'comprehensive'
  | 'reduce-explanation'
  | 'dialogue-natural'
  | 'break-regularity'
  | 'literary-retain'
  | 'corpus-stat';

/** The documents by template id, exactly as shipped (line-feed line ends, not trimmed). */
export const BUILT_IN_DE_AI_DOCUMENTS: Readonly<Record<BuiltInDeAiTemplateId, string>> = {
  comprehensive,
  'reduce-explanation': reduceExplanation,
  'dialogue-natural': dialogueNatural,
  'break-regularity': breakRegularity,
  'literary-retain': literaryRetain,
  'corpus-stat': corpusStat,
};

const ROWS: ReadonlyArray<readonly [BuiltInDeAiTemplateId, string, string]> = [
  ['comprehensive', '综合去AI味', '综合减少解释腔、模板句式、机械总结、同义反复和无效热闹。'],
  ['reduce-explanation', '减少解释腔', '重点删掉动机解释、情绪总结、重复说明和过不了三问的废细节。'],
  ['dialogue-natural', '对话口语化', '让人物对话更像真人说话，减少书面腔和对线循环。'],
  ['break-regularity', '打破工整句式', '打散整齐段落、排比句、模板化起承转合，以及整章一种形式的单轨推进。'],
  ['literary-retain', '保留文艺感', '去掉空泛文艺腔和修饰堆叠，保留有效意象与画面，不按比喻数量硬砍。'],
  ['corpus-stat', '语料统计去 AI 味', '规则取自公开的中文去AI味语料统计研究，按可定位的触发标记逐条改写。'],
];

export const BUILT_IN_DE_AI_SKILLS: readonly DeAiSkill[] = ROWS.map(([templateId, name, description]) => ({
  id: `built-in:${templateId}`,
  name,
  description,
  templateId,
  content: BUILT_IN_DE_AI_DOCUMENTS[templateId].trim(),
  source: 'built-in',
}));

export const DEFAULT_DE_AI_SKILL_ID = 'built-in:comprehensive';
