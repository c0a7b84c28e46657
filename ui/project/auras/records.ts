// Character auras: the records, the six research stages, the built-in personas and the small text
// operations every aura operation shares. Built once when the module loads; never written to disk.
import { pinyin } from 'pinyin-pro';
import * as OpenCC from 'opencc-js/t2cn';
import { PERSONA_ROWS } from './builtin-personas';

export interface CharacterAura {
  id: string;
  builtIn: boolean;
  name: string;
  category?: string;
  sourceNote: string;
  corpus: string;
  styleDescription: string;
  behaviorRules: string;
  boundaries: string;
  notes: string;
  expressionDna?: string;
  mentalModel?: string;
  decisionHeuristics?: string;
  valueAntiPatterns?: string;
  honestyBoundaries?: string;
  skillFolder?: string;
  sourceUrls?: string;
  localDocumentPaths?: string;
  generationPrompt?: string;
  webSearchEnabled?: boolean;
  createdAt?: number;
  updatedAt?: number;
}

export interface CharacterAuraBinding {
  characterName: string;
  auraId: string;
  aliases?: string[];
}

export interface CharacterAuraStore {
  customAuras: CharacterAura[];
  bindings: CharacterAuraBinding[];
}

export interface WebSearchHit {
  title: string;
  url: string;
  snippet: string;
  source: string;
}

export interface AuraResearchContext {
  name: string;
  category?: string;
  corpus?: string;
  sourceUrls?: string;
  localDocumentPaths?: string;
  generationPrompt?: string;
  enableWebSearch?: boolean;
  importedDocuments: Array<{ path: string; content: string }>;
  failedDocuments: string[];
  importedUrls: Array<{ url: string; content: string }>;
  failedUrls: string[];
  searchQueries: string[];
  webSearchResults: WebSearchHit[];
  importedSearchDocuments: Array<{ query: string; title: string; url: string; source: string; snippet: string; content: string }>;
  failedSearchUrls: string[];
  generationNotes: string[];
  distillationFallbackNote?: string;
}

export interface ResearchStage {
  fileName: string;
  label: string;
  sections: readonly string[];
  goal: string;
}

export const CHARACTER_AURA_RESEARCH_STAGES: readonly ResearchStage[] = [
  { fileName: '01-writings.md', label: '01 公开资料', sections: ['核心结论', '证据线索', '可写入小说的细节', '未确认点'], goal: '整理角色的公开资料、基础经历、关键事件和可以安全借用到小说中的细节。' },
  { fileName: '02-conversations.md', label: '02 对话方式', sections: ['说话节奏', '常用表达策略', '冲突中的说话方式', '示例句式'], goal: '提炼角色在平静、压迫、博弈、亲密四种场景中的对话方式与口语节奏。' },
  { fileName: '03-expression-dna.md', label: '03 表达特征', sections: ['词汇偏好', '情绪显影', '叙事镜头感', '表达禁区'], goal: '归纳角色的表达 DNA，包括词汇偏好、情绪显影、画面感和表达禁区。' },
  { fileName: '04-external-views.md', label: '04 外部评价', sections: ['支持者视角', '对手视角', '旁观者视角', '争议点'], goal: '整理外部评价，区分支持者、对手和旁观者如何看待这个角色。' },
  { fileName: '05-decisions.md', label: '05 决策记录', sections: ['核心优先级', '高压下的选择', '典型取舍', '失败代价'], goal: '总结角色的决策逻辑、优先级排序、压力下的选择方式和失败代价。' },
  { fileName: '06-timeline.md', label: '06 时间线', sections: ['起点', '关键转折', '关系变化', '未来可延展线索'], goal: '构建角色的时间线，梳理成长阶段、关键转折、关系变化和未来可延展线索。' },
];

export const CHARACTER_AURA_RESEARCH_FILES: ReadonlyArray<{ fileName: string; label: string }> = CHARACTER_AURA_RESEARCH_STAGES.map(
  ({ fileName, label }) => ({ fileName, label }),
);

export const BUILT_IN_SOURCE_NOTE = '系统内置人物灵魂，基于公开历史或公众形象抽象为小说创作灵魂。';
export const BUILT_IN_HONESTY =
  '诚实边界：只能作为公开形象启发的创作灵魂，不等同本人，不冒充真人，不替代人物小传；必须服从大纲、角色认知、正史规则和情节因果。';
export const SOULSKILL_FOLDER = 'skills/soulskill';
// The one row whose folder joins its two slug parts without a hyphen.
const JOINED_FOLDER_ROW = 9;

export const BUILT_IN_CHARACTER_AURAS: readonly CharacterAura[] = PERSONA_ROWS.map((row, index) => {
  const [id, category, name, tags, expression, mind, heuristics, anti] = row;
  const slug = id.replace(/^builtin-/, '');
  const folder = index === JOINED_FOLDER_ROW ? slug.replace(/-/g, '') : slug;
  const expressionText = `表达特征：${expression}`;
  const mindText = `心智模型：${mind}`;
  const heuristicsText = `决策启发式：${heuristics}`;
  const antiText = `价值观反模式：${anti}`;
  return Object.freeze({
    id,
    builtIn: true,
    name,
    category,
    sourceNote: BUILT_IN_SOURCE_NOTE,
    corpus: tags,
    styleDescription: expressionText,
    behaviorRules: `${mindText}\n${heuristicsText}`,
    boundaries: BUILT_IN_HONESTY,
    notes: antiText,
    expressionDna: expressionText,
    mentalModel: mindText,
    decisionHeuristics: heuristicsText,
    valueAntiPatterns: antiText,
    honestyBoundaries: BUILT_IN_HONESTY,
    skillFolder: `${SOULSKILL_FOLDER}/${folder}-perspective`,
  });
});

// --- shared text operations -------------------------------------------------------------------

export function truncateText(text: string, n: number): string {
  const flat = (text ?? '').replace(/\s+/g, ' ').trim();
  if (flat.length <= n) return flat;
  // Counted in characters, so a cut never splits a character outside the basic plane.
  const chars = Array.from(flat);
  return chars.length <= n ? flat : `${chars.slice(0, n).join('')}……`;
}

export function stripMarkdown(text: string): string {
  return (text ?? '')
    .replace(/^#+ */gm, '')
    .replace(/^- */gm, '')
    .replace(/\*\*/g, '')
    .replace(/`/g, '')
    .replace(/\[([^\]]*)\]\([^)]*\)/g, '$1')
    .replace(/\s+/g, ' ')
    .trim();
}

export function splitLines(text: string | undefined | null): string[] {
  return (text ?? '')
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter(Boolean);
}

export function stageTitle(stage: { label: string }): string {
  return stage.label.replace(/^\d+\s*/, '');
}

const NAME_PUNCTUATION = /[，。、‘’“”「」『』：:；;（）()[\]【】《》<>！？!?,.·\-"']/g;

export function normalizeNameKey(text: string): string {
  return (text ?? '').normalize('NFKC').replace(/\s+/g, '').replace(NAME_PUNCTUATION, '').toLowerCase();
}

export function toPinyinKey(text: string): string {
  try {
    return pinyin(text ?? '', { toneType: 'none', separator: '', nonZh: 'consecutive', v: true }).toLowerCase();
  } catch {
    return (text ?? '').toLowerCase();
  }
}

let taiwanToMainland: ((text: string) => string) | null = null;
try {
  taiwanToMainland = OpenCC.Converter({ from: 'tw', to: 'cn' });
} catch {
  taiwanToMainland = null;
}

export function toSimplifiedChinese(text: string): string {
  if (!taiwanToMainland) return text;
  try {
    return taiwanToMainland(text);
  } catch {
    return text;
  }
}
