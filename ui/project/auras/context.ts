// The character-aura block of a prompt: the bound characters the text mentions (as written, in
// Traditional forms, by pinyin or by alias) with their aura's profile and document digests. The
// search text's forms are derived once per call, never per binding.
import { normalizePath } from '../../lib/path-utils';
import {
  BUILT_IN_CHARACTER_AURAS,
  CHARACTER_AURA_RESEARCH_STAGES,
  normalizeNameKey,
  toPinyinKey,
  toSimplifiedChinese,
  type CharacterAura,
  type CharacterAuraBinding,
} from './records';
import { loadCharacterAuraStore, readAuraDocument } from './store';

export const AURA_CLOSING_RULE = '- 角色灵魂必须服从大纲、人物小传、角色认知和正史规则，不得覆盖或改写硬性设定。';

export function compressAuraDocument(text: string, m: number): string {
  const lines = text
    .split(/\r?\n/)
    .map((l) => l.trim())
    .filter((l) => l && !l.startsWith('---') && !l.startsWith('name:') && !l.startsWith('description:'));
  const preferred = lines.filter((l) => l.startsWith('#') || l.startsWith('-') || l.includes('：') || l.includes(':'));
  const chosen = preferred.length ? preferred : lines;
  const flat = Array.from(chosen.join(' ').replace(/\s+/g, ' '));
  const cut = flat.slice(0, m).join('');
  return flat.length >= m ? `${cut}…` : cut;
}

async function digestLines(aura: CharacterAura, projectPath: string): Promise<string[]> {
  if (!aura.skillFolder) return [];
  const lines: string[] = [];
  let failed = false;
  try {
    const digest = compressAuraDocument(await readAuraDocument(aura, null, undefined, projectPath), 700);
    if (digest) lines.push(`  - 灵魂文档压缩摘要：${digest}`);
  } catch {
    failed = true;
  }
  const research: string[] = [];
  for (const stage of CHARACTER_AURA_RESEARCH_STAGES) {
    try {
      const digest = compressAuraDocument(await readAuraDocument(aura, stage.fileName, undefined, projectPath), 220);
      if (digest) research.push(`${stage.label}：${digest}`);
    } catch {
      failed = true;
    }
  }
  if (research.length) lines.push(`  - 研究文件压缩摘要：${research.join('；')}`);
  if (failed) lines.push('  - 灵魂文档读取失败，已降级使用结构化灵魂字段。');
  return lines;
}

interface SearchForms {
  text: string;
  tokens: Set<string>;
  normalized: string;
  pinyin: string;
  simplified: string;
}

function searchForms(text: string): SearchForms {
  const normalized = normalizeNameKey(text);
  return {
    text,
    tokens: new Set(text.split(/[\s，。、『』《》：:；;,.!?！？-]+/).filter(Boolean)),
    normalized,
    pinyin: toPinyinKey(normalized),
    simplified: toSimplifiedChinese(normalized),
  };
}

function bindingMatches(binding: CharacterAuraBinding, f: SearchForms): boolean {
  const name = binding.characterName ?? '';
  const aliases = (binding.aliases ?? []).filter((a) => typeof a === 'string' && a.trim());
  const keys = [normalizeNameKey(name), ...aliases.map(normalizeNameKey)].filter(Boolean);
  const written = [name, ...aliases].filter(Boolean);
  if (written.some((w) => f.text.includes(w) || f.tokens.has(w))) return true;
  if (keys.some((k) => f.normalized.includes(k))) return true;
  if (keys.some((k) => {
    const p = toPinyinKey(k);
    return p !== '' && f.pinyin.includes(p);
  })) return true;
  return keys.some((k) => {
    const s = toSimplifiedChinese(k);
    return s !== '' && f.simplified.includes(s);
  });
}

function renderAura(binding: CharacterAuraBinding, aura: CharacterAura): string[] {
  return [
    `- ${binding.characterName}：${aura.name}`,
    `  - 人物分类：${aura.category || '自定义灵魂'}`,
    `  - 灵魂摘要：${aura.styleDescription}`,
    `  - 怎么说话 / 表达特征：${aura.expressionDna ?? aura.corpus}`,
    `  - 怎么想 / 心智模型：${aura.mentalModel ?? aura.styleDescription}`,
    `  - 怎么判断 / 决策启发式：${aura.decisionHeuristics ?? aura.behaviorRules}`,
    `  - 什么不做 / 价值观反模式：${aura.valueAntiPatterns ?? aura.notes}`,
    `  - 知道局限 / 诚实边界：${aura.honestyBoundaries ?? aura.boundaries}`,
  ];
}

export async function buildCharacterAuraContext(projectPath: string, taskText: string, options: { matchingText?: string } = {}): Promise<string> {
  const store = await loadCharacterAuraStore(projectPath);
  if (!store.bindings.length) return '';
  const auras = [...BUILT_IN_CHARACTER_AURAS, ...store.customAuras];
  const forms = searchForms([taskText, options.matchingText].filter((t) => t).join('\n'));
  const matching = store.bindings.filter((b) => bindingMatches(b, forms));
  if (!matching.length) return '';
  const lines: string[] = [];
  const project = normalizePath(projectPath);
  for (const binding of matching) {
    const aura = auras.find((a) => a.id === binding.auraId);
    if (!aura) continue;
    lines.push(...renderAura(binding, aura), ...(await digestLines(aura, project)));
  }
  if (!lines.length) return '';
  lines.push(AURA_CLOSING_RULE);
  return lines.join('\n');
}
