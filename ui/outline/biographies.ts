// Character biographies: a planner lists the characters, one writer per character runs (two at a
// time, results kept in plan order), and the replies are combined under canonical headings. For
// saving, Markdown is split into one draft per character for the writer to pick from.
import { runWithConcurrency } from '../lib/async-pool';
import { codeFences } from './save-requests';
import type { CharacterDraft } from './save-queue';

export const ROLE_TYPES = ['男主', '女主', '男配', '女配', '反派', '导师', '盟友', '配角', '主角'] as const;
export const BIOGRAPHY_LIMITS = { characters: 20, name: 20, writers: 2 } as const;

export interface CharacterPlan { id: string; index: number; characterName: string; roleType: string; taskPrompt: string }
export interface CharacterResult { plan: CharacterPlan; content: string; fileName: string }
export interface CharacterFailure { plan: CharacterPlan; error: string }

const len = (s: string) => [...s].length;

export function buildCharacterPlannerPrompt(input: { userPrompt: string; projectContext: string }): string {
  return [
    '## 任务',
    '分析用户需求，结合已有项目大纲/记忆，提取需要生成人物小传的角色清单。',
    '',
    '## 已有项目大纲/记忆',
    input.projectContext.trim() || '（当前无已有大纲内容）',
    '',
    '## 用户需求',
    input.userPrompt,
    '',
    '## 输出要求',
    '1. 只输出一个 JSON 代码块，不要任何解释。',
    '2. 格式：{"characters": [{"name": "角色名", "roleType": "男主"}]}',
    `3. roleType 只能是：${ROLE_TYPES.join('、')}。`,
    '4. 用户点名的角色优先；否则取已有大纲或记忆中的主要角色；都没有时返回空列表。',
    '5. 最多返回 20 个角色。',
    '6. 角色名不超过 20 个字符。',
    '',
    '```json',
  ].join('\n');
}

export const PLANNER_RULES = [
  '你是角色规划专家，只负责分析用户需求并提取需要生成小传的角色清单。',
  '你不生成角色小传内容，只输出角色清单 JSON。',
  '必须严格按照要求输出，不得添加任何解释、说明或额外文字。',
].join('\n');

export function parseCharacterPlan(reply: string): { characters: Array<{ name: string; roleType: string }> } {
  const fence = codeFences(reply).find((f) => /"characters"\s*:/.test(f.body));
  const t = reply.trim();
  const text = fence ? fence.body : t.startsWith('{') && t.includes('characters') ? t : null;
  if (text === null) return { characters: [] };
  let parsed: unknown;
  try {
    parsed = JSON.parse(text);
  } catch {
    return { characters: [] }; // an unreadable plan is an empty one: the single agent writes instead
  }
  const list = typeof parsed === 'object' && parsed !== null ? (parsed as Record<string, unknown>).characters : null;
  if (!Array.isArray(list)) return { characters: [] };
  const seen = new Set<string>();
  const out: Array<{ name: string; roleType: string }> = [];
  for (const raw of list) {
    if (typeof raw !== 'object' || raw === null) continue;
    const o = raw as Record<string, unknown>;
    const name = typeof o.name === 'string' ? o.name.trim() : '';
    if (len(name) < 1 || len(name) > BIOGRAPHY_LIMITS.name) continue;
    const given = typeof o.roleType === 'string' && o.roleType.trim() ? o.roleType.trim() : '角色';
    const key = `${given}\u0000${name}`;
    if (seen.has(key)) continue;
    seen.add(key);
    out.push({ name, roleType: (ROLE_TYPES as readonly string[]).includes(given) ? given : '配角' });
    if (out.length === BIOGRAPHY_LIMITS.characters) break;
  }
  return { characters: out };
}

export function buildCharacterTaskPrompt(input: { userPrompt: string; projectContext: string; name: string; roleType: string }): string {
  const parts = [`请为「${input.name}（${input.roleType}）」撰写完整的人物小传。`, ''];
  if (input.projectContext.trim()) parts.push('## 项目背景/已有大纲', input.projectContext.trim(), '');
  parts.push(
    '## 用户原始需求',
    input.userPrompt,
    '',
    '## 重要说明',
    '忽略任何关于 outlineSaveRequest、JSON 保存块或“一人一档”的要求，保存由系统处理；只输出这一个角色的 Markdown 人物小传。',
  );
  return parts.join('\n');
}

export function characterPlans(characters: ReadonlyArray<{ name: string; roleType: string }>, userPrompt: string, projectContext: string): CharacterPlan[] {
  return characters.map((c, index) => ({
    id: `char-${index}-${c.roleType}-${c.name}`,
    index,
    characterName: c.name,
    roleType: c.roleType,
    taskPrompt: buildCharacterTaskPrompt({ userPrompt, projectContext, name: c.name, roleType: c.roleType }),
  }));
}

export function buildCharacterWriterPrompt(plan: CharacterPlan): string {
  const { characterName: name, roleType: role } = plan;
  return [
    `你是角色小传撰写专家，当前只负责撰写「${name}（${role}）」这一个角色的人物小传。`,
    '',
    '## 输出规则',
    `1. 以「## ${name}（${role}）」开头。`,
    '2. 使用标准 Markdown。',
    '3. 写清基本信息、性格、背景、动机、成长弧线、关键关系、标志性特征，合适时给出台词。',
    '4. 主角与反派写得更详细。',
    '5. 不写其他角色的内容；不输出 JSON 保存块；结尾不加解释；不复述需求。',
    '',
    '## 禁止事项',
    '- 不写其他角色的小传。',
    '- 不写“以下是XX的人物小传”之类的说明句。',
    '- 不输出内部推理过程。',
  ].join('\n');
}

/** The character's text under its canonical heading "## {name}（{role}）". */
export function canonicalBiography(text: string, name: string, role: string): string {
  const heading = `## ${name}（${role}）`;
  const t = text.trim();
  if (t.startsWith(heading)) return t;
  const firstLine = t.split('\n')[0];
  const rest = t.slice(firstLine.length).replace(/^\n/, '');
  const esc = (s: string) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  if (new RegExp(`^##\\s*${esc(name)}\\s*[（(]\\s*${esc(role)}\\s*[）)]\\s*$`).test(firstLine)) return `${heading}\n${rest}`;
  if (/^##\s/.test(firstLine)) return `${heading}\n\n${rest}`;
  return `${heading}\n\n${t}`;
}

const safePart = (s: string, fallback: string) => s.replace(/[\\/:*?<>|"]/g, '').replace(/\.\.+/g, '').trim() || fallback;
export const characterFileName = (role: string, name: string) => `角色-${safePart(role, '角色')}-${safePart(name, '未命名')}.md`;

export const joinBiographies = (contents: readonly string[]) => contents.join('\n\n---\n\n');

export async function runCharacterBiographyAgents(input: {
  plans: readonly CharacterPlan[];
  maxConcurrency?: number;
  runOne: (plan: CharacterPlan) => Promise<string>;
  onStart?: (plan: CharacterPlan) => void;
  onComplete?: (done: readonly CharacterResult[]) => void;
  onError?: (plan: CharacterPlan, error: string) => void;
  signal?: AbortSignal;
}): Promise<{ characters: CharacterResult[]; failedCharacters: CharacterFailure[]; combinedMarkdown: string }> {
  const limit = Math.min(BIOGRAPHY_LIMITS.writers, Math.max(1, input.maxConcurrency ?? BIOGRAPHY_LIMITS.writers));
  const slots: Array<CharacterResult | CharacterFailure> = new Array(input.plans.length);
  const finished = () => slots.filter((s): s is CharacterResult => !!s && 'content' in s);
  await runWithConcurrency(
    input.plans,
    limit,
    async (plan, i) => {
      input.onStart?.(plan);
      try {
        const content = canonicalBiography(await input.runOne(plan), plan.characterName, plan.roleType);
        slots[i] = { plan, content, fileName: characterFileName(plan.roleType, plan.characterName) };
        input.onComplete?.(finished());
      } catch (e) {
        const error = e instanceof Error ? e.message : String(e);
        slots[i] = { plan, error };
        input.onError?.(plan, error);
      }
      return slots[i];
    },
    { signal: input.signal },
  );
  const characters = finished();
  const failedCharacters = slots.filter((s): s is CharacterFailure => !!s && 'error' in s);
  return { characters, failedCharacters, combinedMarkdown: joinBiographies(characters.map((c) => c.content)) };
}

/** The reply shown while and after the writers run. */
export const biographyReply = (done: readonly CharacterResult[]) => `# 人物小传\n\n${joinBiographies(done.map((c) => c.content))}`;

const GENERIC = /^(人物设定|角色设定|人物小传|角色小传|人物关系|角色关系|群像|设定总览|世界观|卷纲|章纲|细纲|大纲|设定|背景|地图|力量体系|金手指|伏笔|组织|势力|时间线|剧情线|第.{1,12}卷)([:：].*)?$/;
const ROLE_ALT = ROLE_TYPES.join('|');
const HEADING = /^(#{1,4})\s*(.{1,32}?)\s*$/;

interface Candidate { line: number; text: string }

function headingCandidates(lines: readonly string[]): Candidate[] {
  const out: Candidate[] = [];
  lines.forEach((l, i) => {
    const m = HEADING.exec(l);
    if (m && !l.startsWith('#####')) out.push({ line: i, text: m[2].trim() });
  });
  return out;
}

function draft(role: string, name: string, content: string, confidence: CharacterDraft['confidence'], selected = confidence !== 'low'): CharacterDraft {
  return { id: `${role}:${name}`, role, name, fileName: characterFileName(role, name), content: content.trim(), selected, confidence };
}

const NAME_FIELD = /(?:姓名|角色名|名字)\s*[:：]\s*([^，,。；;\n]{1,24})/;
const ROLE_FIELD = /(?:角色定位|定位|身份)\s*[:：]\s*([^\n，,。；;]+)/;
const roleIn = (text: string) => ROLE_TYPES.find((r) => text.includes(r));

function fromHeading(c: Candidate, lines: readonly string[]): { role: string; name: string; confidence: 'high' | 'medium' } | null {
  const plain = c.text.replace(/[*_`#]/g, '').trim();
  const direct = new RegExp(`^(${ROLE_ALT})(?:[：:\\-]|\\s+)\\s*(.{1,24})$`).exec(plain);
  if (direct) return { role: direct[1], name: direct[2].trim(), confidence: 'high' };
  let name = plain.replace(/^(角色|人物)(设定|小传|简介)?\s*[：:\-—\s]\s*/, '');
  let role: string | undefined;
  const tail = new RegExp(`\\s*(?:[（(]\\s*(${ROLE_ALT})\\s*[）)]|[\\-—]\\s*(${ROLE_ALT})|\\s+(${ROLE_ALT}))\\s*$`).exec(name);
  if (tail) {
    role = tail[1] ?? tail[2] ?? tail[3];
    name = name.slice(0, tail.index);
  }
  name = name.replace(/^[-—\s]+/, '').trim();
  if (!name || GENERIC.test(name)) return null;
  if (role) return { role, name, confidence: 'high' };
  const near = lines.slice(c.line, c.line + 8).join('\n');
  const m = /角色定位\s*[:：]\s*([^\n]+)/.exec(near);
  const r = m ? roleIn(m[1]) : undefined;
  return r ? { role: r, name, confidence: 'medium' } : null;
}

export function extractCharacterDrafts(markdown: string): { drafts: CharacterDraft[]; errors: string[]; note?: string } {
  const lines = markdown.split('\n');
  const candidates = headingCandidates(lines);
  const drafts: CharacterDraft[] = [];
  candidates.forEach((c, k) => {
    const got = fromHeading(c, lines);
    if (!got) return;
    const end = candidates[k + 1]?.line ?? lines.length;
    drafts.push(draft(got.role, got.name, lines.slice(c.line, end).join('\n'), got.confidence));
  });
  if (drafts.length > 0) return { drafts, errors: [] };

  const nameField = NAME_FIELD.exec(markdown);
  if (nameField) {
    const roleField = ROLE_FIELD.exec(markdown);
    const role = roleField ? roleIn(roleField[1]) ?? roleField[1].trim() : undefined;
    return { drafts: [draft(role ?? '角色', nameField[1].trim(), markdown, role ? 'medium' : 'low', true)], errors: [] };
  }

  const paragraphs = markdown.split(/\n\s*\n|\n-{3,}\n/).map((p) => p.trim()).filter((p) => p !== '');
  if (paragraphs.length > 1) {
    for (const p of paragraphs) {
      const role = roleIn(p);
      if (!role) continue;
      const first = p.split('\n')[0].replace(/^#+\s*/, '');
      const name = NAME_FIELD.exec(first)?.[1].trim() ?? /^([^，,。；;：:\-\s]{1,24})[，,]/.exec(first)?.[1];
      if (name) drafts.push(draft(role, name, p, 'low', true));
    }
    if (drafts.length > 0) return { drafts, errors: [], note: `已按段落自动拆分 ${drafts.length} 个角色，请检查命名和角色定位是否准确。` };
  }
  return { drafts: [], errors: ['未识别到可单独保存的角色，请手动选择保存范围或让 AI 按一人一档重新输出。'] };
}
