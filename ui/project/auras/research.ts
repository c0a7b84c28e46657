// Creating a custom aura from the writer's material in ten reported steps: read documents and
// pages, optionally research the web, write six research files stage by stage (model or template),
// distil the fields, and save the skill document, the research files and the record.
import { getHttpFetch, type FetchFn } from '../../llm';
import { fetchWebPage, isPublicWebAddress } from '../../llm/public-web';
import { joinPath } from '../../lib/path-utils';
import { createDirectory, readFile, writeFileAtomic } from '../fs';
import { useWikiStore } from '../wiki-store';
import { workspaceServices, type WebSearchResult } from '../workspace-services';
import { auraModel, callAuraModel, errorMessage } from './aura-model';
import { distillCharacterAura } from './distill';
import {
  CHARACTER_AURA_RESEARCH_STAGES,
  splitLines,
  stageTitle,
  truncateText,
  type AuraResearchContext,
  type CharacterAura,
  type ResearchStage,
} from './records';
import { buildCreationSkillDocument, buildMaterialIndex, type ResearchTexts } from './skill-documents';
import { changeCharacterAuraStore, customAuraFolder, newCustomAuraId } from './store';

export interface CustomCharacterAuraInput {
  name: string;
  category?: string;
  corpus?: string;
  sourceUrls?: string;
  localDocumentPaths?: string;
  generationPrompt?: string;
  enableWebSearch?: boolean;
}

export interface CharacterAuraProgress {
  step: number;
  total: number;
  stage: string;
  detail: string;
  researchFileName?: string;
}

export type SearchWebFn = (query: string, searchApiConfig: unknown, limit?: number) => Promise<WebSearchResult[]>;

export interface CreateAuraOptions {
  onProgress?: (progress: CharacterAuraProgress) => void;
  /** The web search; the one the workspace offers when not given. */
  searchWeb?: SearchWebFn;
  /** How long one page may take before it counts as failed. */
  pageTimeoutMs?: number;
}

export const PAGE_TIMEOUT_MS = 20_000;
const TOTAL_STEPS = 10;

// --- pages -------------------------------------------------------------------------------------

export function htmlToText(html: string): string {
  return (html ?? '')
    .replace(/<script\b[^>]*>[\s\S]*?<\/script\s*>/gi, ' ')
    .replace(/<style\b[^>]*>[\s\S]*?<\/style\s*>/gi, ' ')
    .replace(/<[^>]*>/g, ' ')
    .replace(/&nbsp;/g, ' ')
    .replace(/&lt;/g, '<')
    .replace(/&gt;/g, '>')
    .replace(/&quot;/g, '"')
    .replace(/&#39;/g, "'")
    .replace(/&amp;/g, '&')
    .replace(/\s+/g, ' ')
    .trim()
    .slice(0, 20_000);
}

/** Whether an address from search results points at this machine or a private network. */
export function isPrivateAddress(url: string): boolean {
  return !isPublicWebAddress(url);
}

async function fetchPage(fetchFn: FetchFn, url: string, timeoutMs: number, typed: boolean): Promise<string | null> {
  const controller = new AbortController();
  let timer: ReturnType<typeof setTimeout> | undefined;
  const expired = new Promise<null>((resolve) => {
    timer = setTimeout(() => {
      controller.abort();
      resolve(null);
    }, timeoutMs);
  });
  const attempt = (async () => {
    const page = await fetchWebPage(url, { typed, fetchFn, signal: controller.signal });
    if (!page.ok) return null;
    const text = htmlToText(page.body);
    return text || null;
  })().catch(() => null);
  try {
    return await Promise.race([attempt, expired]);
  } finally {
    clearTimeout(timer);
  }
}

async function obtainFetch(): Promise<FetchFn | null> {
  try {
    return await getHttpFetch();
  } catch {
    return null;
  }
}

// --- web research -------------------------------------------------------------------------------

export function buildAuraSearchQueries(input: Pick<CustomCharacterAuraInput, 'name' | 'category' | 'generationPrompt'>): string[] {
  let head = [(input.name ?? '').trim(), (input.category ?? '').trim()].filter(Boolean).join(' ');
  const prompt = (input.generationPrompt ?? '').trim();
  if (prompt) head += ` ${prompt}`;
  const queries = [' 公开资料 人物经历', ' 说话风格 评价', ' 关键事件 时间线 决策'].map((s) => `${head}${s}`.trim()).filter(Boolean);
  return queries.filter((q, i) => queries.indexOf(q) === i);
}

async function runWebResearch(context: AuraResearchContext, searchWeb: SearchWebFn | undefined, timeoutMs: number): Promise<void> {
  const queries = buildAuraSearchQueries(context);
  context.searchQueries = queries;
  const config = useWikiStore.getState().searchApiConfig;
  const pool: WebSearchResult[] = [];
  for (const query of queries.slice(0, 3)) {
    try {
      if (!searchWeb) throw new Error('Web search not configured. 当前没有可用的网页搜索服务。');
      const results = await searchWeb(query, config, 4);
      for (const r of results) pool.push({ ...r, snippet: (r.snippet ?? '').trim() });
    } catch (err) {
      context.generationNotes.push(`AI 搜索「${query}」失败：${errorMessage(err)}`);
      const text = err instanceof Error ? err.message : String(err);
      if (text.includes('not configured')) break;
    }
  }
  const seen = new Set<string>();
  const kept: WebSearchResult[] = [];
  for (const r of pool) {
    const key = (r.url ?? '').trim() || `${r.title}-${r.source}`;
    if (seen.has(key)) continue;
    seen.add(key);
    kept.push(r);
  }
  context.webSearchResults = kept.slice(0, 6);
  const toFetch = context.webSearchResults.slice(0, 4);
  if (toFetch.length) {
    const fetchFn = await obtainFetch();
    if (!fetchFn) {
      context.failedSearchUrls.push(...context.webSearchResults.map((r) => r.url));
    } else {
      for (const r of toFetch) {
        // Search results decide these addresses, so none of them may reach this machine or its network.
        const content = isPrivateAddress(r.url) ? null : await fetchPage(fetchFn, r.url, timeoutMs, false);
        if (content === null) {
          context.failedSearchUrls.push(r.url);
          continue;
        }
        const query = queries.find((q) => r.title.includes(q) || r.snippet.includes(q)) ?? queries[0] ?? '';
        context.importedSearchDocuments.push({ query, title: r.title, url: r.url, source: r.source, snippet: r.snippet, content });
      }
    }
  }
  if (!context.webSearchResults.length) context.generationNotes.push('AI 搜索没有拿到可用结果，本次继续只使用你提供的资料。');
}

// --- research files -----------------------------------------------------------------------------

export function buildResearchMaterials(context: AuraResearchContext, texts: ResearchTexts, stage: ResearchStage): string {
  const parts: string[] = [];
  const corpus = (context.corpus ?? '').trim();
  if (corpus) parts.push(`【用户资料文本】\n${truncateText(corpus, 2800)}`);
  if (context.importedDocuments.length)
    parts.push(`【本地文档摘录】\n${context.importedDocuments.map((d) => `- ${d.path}\n${truncateText(d.content, 1000)}`).join('\n\n')}`);
  if (context.importedUrls.length)
    parts.push(`【用户网页摘录】\n${context.importedUrls.map((d) => `- ${d.url}\n${truncateText(d.content, 1000)}`).join('\n\n')}`);
  if (context.webSearchResults.length)
    parts.push(
      `【AI 搜索结果摘要】\n${context.webSearchResults
        .map((r, i) => `${i + 1}. ${r.title} | ${r.source}\n链接：${r.url}\n摘要：${truncateText(r.snippet, 240)}`)
        .join('\n\n')}`,
    );
  if (context.importedSearchDocuments.length)
    parts.push(
      `【AI 搜索网页正文摘录】\n${context.importedSearchDocuments.map((d) => `- ${d.title}\n链接：${d.url}\n${truncateText(d.content, 900)}`).join('\n\n')}`,
    );
  const earlier = CHARACTER_AURA_RESEARCH_STAGES.filter((s) => texts[s.fileName] !== undefined);
  if (earlier.length)
    parts.push(`【已生成的前序研究文件】\n${earlier.map((s) => `### ${s.fileName}\n${truncateText(texts[s.fileName] ?? '', 900)}`).join('\n\n')}`);
  if (context.generationNotes.length) parts.push(`【生成备注】\n${context.generationNotes.map((n) => `- ${n}`).join('\n')}`);
  parts.push(`【当前阶段】${stage.label}`);
  return parts.join('\n\n').slice(0, 18_000);
}

const RESEARCH_SYSTEM = '你是一名小说角色灵魂研究工作流助手。必须只输出用户要求的 Markdown 正文，不要输出解释，不要输出代码围栏。';

export function buildResearchPrompt(context: AuraResearchContext, texts: ResearchTexts, stage: ResearchStage): string {
  return [
    `请为小说角色灵魂工作流生成第 ${stage.label} 份研究文件。`,
    '',
    '直接输出 Markdown，不要输出代码围栏，不要解释。',
    '',
    `标题必须是：# ${context.name} - ${stageTitle(stage)}`,
    ...stage.sections.map((h) => `## ${h}`),
    '',
    '硬性要求：',
    '1. 每个小节都要写实质内容，至少 2 到 4 句，或 3 到 5 条要点。',
    '2. 资料不足时，要明确写出「基于现有资料的推断」和「待补充信息」，不能只写一句空话。',
    '3. 不冒充真人，不把未经证实的信息写成确定事实。',
    '4. 这份研究文件是给小说创作服务的，所以要把资料转译成可写作、可表演、可决策的内容。',
    '5. 如果启用了 AI 搜索，可以吸收搜索结果，但要区分原始资料、外部线索和推断。',
    '',
    `角色名称：${context.name}`,
    `人物分类：${(context.category ?? '').trim() || '自定义灵魂'}`,
    `生成提示词：${(context.generationPrompt ?? '').trim() || '未提供'}`,
    `AI 搜索：${context.enableWebSearch ? '已开启' : '未开启'}`,
    `本阶段目标：${stage.goal}`,
    '',
    '资料：',
    buildResearchMaterials(context, texts, stage),
  ].join('\n');
}

function evidenceLines(c: AuraResearchContext): string[] {
  const lines: string[] = [];
  const corpus = (c.corpus ?? '').trim();
  if (corpus) lines.push(`- 用户资料文本：${truncateText(corpus, 180)}`);
  for (const d of c.importedDocuments.slice(0, 3)) lines.push(`- 本地文档 ${d.path}：${truncateText(d.content, 180)}`);
  for (const d of c.importedUrls.slice(0, 3)) lines.push(`- 用户网页 ${d.url}：${truncateText(d.content, 180)}`);
  for (const r of c.webSearchResults.slice(0, 3)) lines.push(`- AI 搜索 ${r.title}（${r.source}）：${truncateText(r.snippet, 180)}`);
  return lines.length ? lines : ['- 当前没有可直接引用的资料，建议至少补充一段资料文本或几个可靠来源。'];
}

function missingList(c: AuraResearchContext): string {
  const items: string[] = [];
  if (!(c.corpus ?? '').trim()) items.push('角色资料文本');
  if (splitLines(c.localDocumentPaths).length && !c.importedDocuments.length) items.push('可读取的本地文档正文');
  if (splitLines(c.sourceUrls).length && !c.importedUrls.length) items.push('可抓取的网页正文');
  if (c.enableWebSearch && !c.webSearchResults.length) items.push('可用的 AI 搜索结果');
  return items.length ? items.join('、') : '更多可核实的公开经历、对话样本和时间线证据';
}

function bodySection(heading: string, entries: Array<{ title: string; text: string }>, empty: string, failedHeading: string, failed: string[]): string {
  let out = `${heading}\n\n${entries.length ? entries.map((e) => `${e.title}\n\n${e.text}`).join('\n\n') : empty}`;
  if (failed.length) out += `\n\n${failedHeading}\n\n${failed.map((u) => `- ${u}：读取失败`).join('\n')}`;
  return out;
}

function searchBodies(c: AuraResearchContext): string {
  const entries = c.importedSearchDocuments.map((d) => ({
    title: `### ${d.title}`,
    text: `- 来源：${d.source}\n- 链接：${d.url}\n- 检索词：${d.query || '未记录'}\n- 摘要：${d.snippet || '无'}\n\n${d.content}`,
  }));
  return bodySection(
    '## AI 搜索网页正文',
    entries,
    c.enableWebSearch ? '未读取到可用的 AI 搜索网页正文。' : '未开启 AI 搜索。',
    '## AI 搜索网页读取失败',
    c.failedSearchUrls,
  );
}

export function buildResearchTemplate(c: AuraResearchContext, texts: ResearchTexts, stage: ResearchStage): string {
  const T = truncateText;
  const category = (c.category ?? '').trim() || '自定义灵魂';
  const prompt = (c.generationPrompt ?? '').trim();
  const corpus = (c.corpus ?? '').trim();
  const firstSearch = c.importedSearchDocuments[0];
  const earlier = (file: string) => texts[file] ?? '';
  const sec = (heading: string, lines: string[]) => `## ${heading}\n${lines.join('\n')}`;
  const title = `# ${c.name} - ${stageTitle(stage)}`;
  let sections: string[];
  switch (stage.fileName) {
    case '01-writings.md':
      sections = [
        sec('核心结论', [
          `- 角色定位：${category}。`,
          `- 提示词焦点：${prompt || '未提供，主要依靠用户资料归纳。'}。`,
          `- 资料来源：${c.enableWebSearch ? '用户资料 + AI 搜索补充' : '仅用户资料'}。`,
        ]),
        sec('证据线索', evidenceLines(c)),
        sec('可写入小说的细节', [
          `- 可优先借用的外在细节：${T(corpus || '资料较少，建议补充公开经历、人物关系、代表事件和言行片段。', 260)}。`,
          firstSearch ? `- 联网补充的外部线索显示：${T(firstSearch.content, 260)}。` : '- 若需要更像真人语感，建议补充公开讲话、采访、回忆录、旁人描述等材料。',
        ]),
        sec('未确认点', [
          `- 当前仍需补充：${missingList(c)}。`,
          ...(c.generationNotes.length ? c.generationNotes.map((n) => `- ${n}`) : ['- 若资料不足，后续小节会使用「基于现有资料的推断」进行扩写。']),
        ]),
        buildMaterialIndex(c),
        bodySection('## 网页资料正文', c.importedUrls.map((d) => ({ title: `### ${d.url}`, text: d.content })), '未读取到网页资料正文。', '## 网页资料读取失败', c.failedUrls),
        bodySection('## 本地文档正文', c.importedDocuments.map((d) => ({ title: `### ${d.path}`, text: d.content })), '未读取到本地文档正文。', '## 本地文档读取失败', c.failedDocuments),
        searchBodies(c),
      ];
      break;
    case '02-conversations.md':
      sections = [
        sec('说话节奏', [
          `- 基于现有资料推断，这个角色的语言节奏应围绕「${prompt || c.name}」展开，优先保持稳定语气、明确立场和可辨识的节奏。`,
          `- 用户资料中的核心语料显示：${T(corpus || '缺少直接对白素材，因此需要后续补充采访、对话摘录或公开讲话。', 240)}。`,
        ]),
        sec('常用表达策略', [
          '- 平静场景：先给判断，再给理由，避免空泛抒情。',
          '- 压迫场景：句子更短，语气更硬，优先表达底线与取舍。',
          '- 亲近场景：保留角色核心气质，但会露出更细的情绪纹理和关系判断。',
        ]),
        sec('冲突中的说话方式', [
          '- 不直接乱发火，而是先识别权力关系、利益位置和可承受代价。',
          earlier('01-writings.md') ? `- 结合公开资料可推断：${T(earlier('01-writings.md'), 220)}。` : '- 当前资料不足，建议后续补充冲突语境下的原始表达样本。',
        ]),
        sec('示例句式', ['- 「先把事情说清楚，再谈感情。」', '- 「我不是没看见，只是还没到该翻牌的时候。」', '- 「眼下最重要的，不是好不好听，而是能不能成。」']),
      ];
      break;
    case '03-expression-dna.md':
      sections = [
        sec('词汇偏好', [`- 重点围绕提示词「${prompt || c.name}」构造词汇域，优先保留身份、权力、关系、代价、边界等高辨识度词汇。`]),
        sec('情绪显影', [
          '- 情绪不是直接喊出来，而是通过停顿、语序变化、措辞锋利度和信息选择显出来。',
          '- 资料不足时，可先把情绪线索写成「克制 / 迟疑 / 冷硬 / 温吞 / 试探」等层次，而不是只写「强势」或「温柔」。',
        ]),
        sec('叙事镜头感', [
          '- 适合抓取动作小细节、语气落点和他人反应来表现气场，而不是单靠概念形容词。',
          earlier('02-conversations.md') ? `- 对话方式可进一步支撑表达 DNA：${T(earlier('02-conversations.md'), 220)}。` : '- 若后续补充更多对白，可继续把常见句式、停顿习惯和回避话题补全进来。',
        ]),
        sec('表达禁区', ['- 不要把角色写成万能金句机器。', '- 不要让角色在不符合身份和情境时突然使用完全陌生的话语系统。']),
      ];
      break;
    case '04-external-views.md':
      sections = [
        sec('支持者视角', [
          '- 支持者通常更容易把角色的强势、克制、效率或承担解释成可靠与可托付。',
          earlier('01-writings.md') ? `- 可参考公开资料中的正面线索：${T(earlier('01-writings.md'), 220)}。` : '- 当前缺少正面旁观材料，建议补充采访、回忆、评价和传记型资料。',
        ]),
        sec('对手视角', ['- 对手更容易把同一套行为读成压迫、算计、冷酷、危险或难以预测。', '- 在小说中可通过对手的戒备、误判、恐惧和反制动作来呈现这个视角。']),
        sec('旁观者视角', [
          '- 旁观者评价往往最能体现「公共形象」，适合沉淀成角色出场时的第一印象。',
          firstSearch ? `- AI 搜索补充的舆论线索：${T(firstSearch.snippet, 220)}。` : '- 当前没有足够的外部评价样本，可先用「传闻、印象、风评、名声」来构建出场氛围。',
        ]),
        sec('争议点', [
          '- 一个能支撑灵魂人物的角色，必须有可争议之处，而不是人人一致夸赞。',
          '- 争议点通常来自手段与目标的张力、亲密关系中的伤害、以及公众形象与私下动机的落差。',
        ]),
      ];
      break;
    case '05-decisions.md':
      sections = [
        sec('核心优先级', ['- 先判定当下要守住什么，再决定要牺牲什么。', `- 提示词强调的价值焦点：${prompt || '未提供，需要从资料中继续归纳'}。`]),
        sec('高压下的选择', [
          '- 压力越大，越会暴露真实优先级：保名声、保关系、保结果、保底线，还是保自己。',
          earlier('04-external-views.md') ? `- 外部评价能反推其决策代价：${T(earlier('04-external-views.md'), 220)}。` : '- 当前资料不足，建议补充角色在危机、冲突、背叛或资源紧缺时的真实选择案例。',
        ]),
        sec('典型取舍', [
          '- 在关系与结果冲突时，会先看长期后果还是眼前稳定。',
          '- 在规则与情感冲突时，会先守秩序还是先保具体的人。',
          '- 在信息不足时，更倾向试探、拖延、拍板，还是让别人先暴露。',
        ]),
        sec('失败代价', ['- 这个角色最怕的失败，往往正是他做选择时最先防御的东西。', '- 把失败代价写清楚，才能让灵魂人物在关键场景里做出有区分度的动作。']),
      ];
      break;
    default:
      sections = [
        sec('起点', [`- 当前可确认的起点线索：${T(corpus || '资料较少，建议补充出身、初始处境、最早的关键关系与欲望。', 220)}。`]),
        sec('关键转折', [
          '- 把角色从旧状态推向新状态的事件，通常比外在履历更重要。',
          firstSearch ? `- AI 搜索补充的关键事件线索：${T(firstSearch.content, 220)}。` : '- 当前仍缺关键事件链条，建议继续补充大事件、失去、获得、关系破裂与立场变化。',
        ]),
        sec('关系变化', [
          '- 时间线不只是事件顺序，更要写清楚每段关系什么时候发生方向性变化。',
          earlier('05-decisions.md') ? `- 决策记录可反推关系转折：${T(earlier('05-decisions.md'), 220)}。` : '- 若资料缺少关系信息，可先记录「谁塑造了他、谁限制了他、谁让他改变」。',
        ]),
        sec('未来可延展线索', ['- 为小说写作预留未完成的问题、未兑现的承诺、还没爆发的矛盾和可能回收的旧线索。', '- 这部分不是编造事实，而是从现有资料中找「仍然能继续长」的钩子。']),
      ];
  }
  return `${title}\n\n${sections.join('\n\n')}`;
}

export async function generateResearchFile(context: AuraResearchContext, texts: ResearchTexts, stage: ResearchStage): Promise<string> {
  if (auraModel().usableConfig()) {
    try {
      const answer = (await callAuraModel(RESEARCH_SYSTEM, buildResearchPrompt(context, texts, stage))).trim();
      if (answer) return answer.startsWith('# ') ? answer : `# ${context.name} - ${stageTitle(stage)}\n\n${answer}`;
    } catch (err) {
      context.generationNotes.push(`${stage.label} 生成失败，已降级为模板生成：${errorMessage(err)}`);
    }
  }
  return buildResearchTemplate(context, texts, stage);
}

export function buildAuraCorpus(c: AuraResearchContext): string {
  const corpus = (c.corpus ?? '').trim();
  if (corpus) return corpus;
  const lines: string[] = [];
  const prompt = (c.generationPrompt ?? '').trim();
  if (prompt) lines.push(`提示词：${prompt}`);
  if (c.webSearchResults.length) {
    lines.push('AI 搜索摘要：');
    for (const r of c.webSearchResults.slice(0, 3)) lines.push(`- ${r.title}：${truncateText(r.snippet, 120)}`);
  }
  for (const d of c.importedDocuments.slice(0, 2)) lines.push(`- ${d.path}：${truncateText(d.content, 120)}`);
  for (const d of c.importedUrls.slice(0, 2)) lines.push(`- ${d.url}：${truncateText(d.content, 120)}`);
  return lines.length ? lines.join('\n') : '用户未填写资料文本，仅提供资料索引。';
}

// --- the workflow -------------------------------------------------------------------------------

export async function createCustomCharacterAuraSkill(
  projectPath: string,
  input: CustomCharacterAuraInput,
  options: CreateAuraOptions = {},
): Promise<CharacterAura> {
  const timeoutMs = options.pageTimeoutMs ?? PAGE_TIMEOUT_MS;
  let step = 0;
  const report = (stage: string, detail: string, researchFileName?: string) => {
    step += 1;
    const progress: CharacterAuraProgress = { step, total: TOTAL_STEPS, stage, detail };
    if (researchFileName) progress.researchFileName = researchFileName;
    options.onProgress?.(progress);
  };

  const now = Date.now();
  const id = newCustomAuraId(now);
  const skillFolder = customAuraFolder(projectPath, id, input.name);

  report('准备资料', '正在读取你提供的文本、网页和本地文档。');
  const context: AuraResearchContext = {
    name: input.name,
    category: input.category,
    corpus: input.corpus,
    sourceUrls: input.sourceUrls,
    localDocumentPaths: input.localDocumentPaths,
    generationPrompt: input.generationPrompt,
    enableWebSearch: input.enableWebSearch === true,
    importedDocuments: [],
    failedDocuments: [],
    importedUrls: [],
    failedUrls: [],
    searchQueries: [],
    webSearchResults: [],
    importedSearchDocuments: [],
    failedSearchUrls: [],
    generationNotes: [],
  };
  for (const path of splitLines(input.localDocumentPaths)) {
    try {
      context.importedDocuments.push({ path, content: await readFile(path) });
    } catch {
      context.failedDocuments.push(path);
    }
  }
  const urls = splitLines(input.sourceUrls);
  if (urls.length) {
    const fetchFn = await obtainFetch();
    for (const url of urls) {
      // Addresses the writer typed are fetched as given.
      const content = fetchFn ? await fetchPage(fetchFn, url, timeoutMs, true) : null;
      if (content === null) context.failedUrls.push(url);
      else context.importedUrls.push({ url, content });
    }
  }

  if (context.enableWebSearch) {
    report('AI 搜索', '正在根据角色名称和提示词检索联网资料。');
    await runWebResearch(context, options.searchWeb ?? workspaceServices().searchWeb, timeoutMs);
  } else {
    report('跳过 AI 搜索', '当前仅基于你提供的资料生成，不启用联网搜索。');
  }

  const texts: ResearchTexts = {};
  for (const stage of CHARACTER_AURA_RESEARCH_STAGES) {
    report(stage.label, `正在生成 ${stage.label}，写入 ${stage.fileName}。`, stage.fileName);
    texts[stage.fileName] = await generateResearchFile(context, texts, stage);
  }

  report('汇总灵魂', '正在把 6 份研究文件合成为角色灵魂核心字段。');
  const fields = await distillCharacterAura(context, texts);

  const record: CharacterAura = {
    id,
    builtIn: false,
    name: input.name,
    category: (input.category ?? '').trim() ? input.category : '自定义灵魂',
    ...fields,
    corpus: buildAuraCorpus(context),
    sourceUrls: input.sourceUrls ?? '',
    localDocumentPaths: input.localDocumentPaths ?? '',
    generationPrompt: input.generationPrompt ?? '',
    webSearchEnabled: context.enableWebSearch === true,
    skillFolder,
    createdAt: now,
    updatedAt: now,
  };
  const skillDocument = buildCreationSkillDocument(record, context, texts);

  const research = joinPath(skillFolder, 'references', 'research');
  await createDirectory(skillFolder);
  await createDirectory(research);

  report('保存结果', '正在写入灵魂文档和 6 份研究文件。');
  await writeFileAtomic(joinPath(skillFolder, 'SKILL.md'), skillDocument);
  for (const stage of CHARACTER_AURA_RESEARCH_STAGES) await writeFileAtomic(joinPath(research, stage.fileName), texts[stage.fileName] ?? '');

  return changeCharacterAuraStore(projectPath, (store) => ({
    store: { customAuras: [...store.customAuras, record], bindings: store.bindings },
    result: record,
  }));
}
