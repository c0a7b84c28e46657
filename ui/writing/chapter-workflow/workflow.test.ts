import { describe, expect, it, vi } from 'vitest';
import { emptyContextPack, type ContextPack } from '../../context';
import type { ChatMessage, LlmConfig, StreamChatCallbacks } from '../../llm';
import { collectWritingEntityWebSearch, type EntitySearchOptions } from './entity-search';
import type { StreamChatFn } from './generation-call';
import { runDeepChapterGeneration, type DeepChapterDeps } from './workflow';
import { ShortModelOutputError, type ActivityEntry, type WorkflowEvent } from './workflow-events';
import type { ReviewIssue } from './prompts';

type Answer = string | Error | { tokens: string[] };

const ROLES: Array<[string, string]> = [
  ['你是小说写作任务规划助手。', 'brief'],
  ['你是专业小说正文写作助手。', 'draft'],
  ['你是小说正文扩写补足助手。', 'expand'],
  ['你是小说正文返修助手。', 'revise'],
  ['你是小说正文简单审查与局部修改助手。', 'fix'],
  ['你是章节计划执行清单转换器。', 'contract'],
  ['你是章节执行报告检查助手。', 'report'],
  ['你是小说章节计划履约度检查助手。', 'compliance'],
  ['你是小说章节计划偏离点轻量返修助手。', 'repair'],
  ['你提取小说写作请求里的人物名', 'extract'],
  ['你判断这些本地找不到的名字', 'judge'],
];

const textOf = (m: ChatMessage) => (typeof m.content === 'string' ? m.content : m.content.map((p) => (p.type === 'text' ? p.text : '')).join(''));

/** A model that answers each stage by the role line of its prompt, from a script per role. */
function scripted(script: Record<string, Answer[]>) {
  const calls: Array<{ role: string; prompt: string; messages: ChatMessage[] }> = [];
  const stream: StreamChatFn = async (_config, messages, callbacks: StreamChatCallbacks, signal) => {
    const prompt = messages.map(textOf).join('\n');
    const role = ROLES.find(([line]) => prompt.includes(line))?.[1] ?? 'unknown';
    calls.push({ role, prompt, messages });
    const answer = script[role]?.shift();
    if (answer === undefined) throw new Error(`no scripted answer for ${role}`);
    if (answer instanceof Error) return callbacks.onError(answer);
    for (const token of typeof answer === 'string' ? [answer] : answer.tokens) {
      if (signal?.aborted) break;
      callbacks.onToken(token);
    }
    callbacks.onDone();
  };
  return { stream, calls, roles: () => calls.map((c) => c.role) };
}

const chapter = (chars: number, seed = 0) => `# 第3章 夜探府衙\n${Array.from({ length: chars - 8 }, (_, i) => String.fromCharCode(0x4e00 + ((i * 37 + seed) % 4000))).join('')}`;
const BRIEF = `任务书：${'林远潜入府衙夺回密信。'.repeat(12)}`;
const config: LlmConfig = { provider: 'openai', apiKey: 'k', model: 'm', maxContextSize: 128_000 };

function deps(stream: StreamChatFn, more: DeepChapterDeps = {}): DeepChapterDeps {
  return {
    streamChat: stream,
    buildContextPack: async (_p, task) => ({ ...emptyContextPack(task), outline: '第3章：夜探府衙', previousChapterEnding: '林远被困城门。', recentSummaries: ['第2章 城门：林远被困'] }),
    settings: () => ({ chapterTargetChars: 3000, deepPreviousChaptersAnalysis: false, writingWebSearchEnabled: false }),
    resolveAnalysisConfig: (c) => c,
    ...more,
  };
}

function recorder() {
  const events: WorkflowEvent[] = [];
  const entries: ActivityEntry[] = [];
  const finals: string[] = [];
  return { events, entries, finals, callbacks: { onWorkflowEvent: (e: WorkflowEvent) => events.push(e), onActivityEvent: (e: ActivityEntry) => entries.push(e), onFinalContent: (t: string) => finals.push(t) } };
}

const input = (mode: string, more: Record<string, unknown> = {}) => ({ projectPath: '/p', userRequest: '写第3章', chapterNumber: 3, llmConfig: config, aiWorkflowMode: mode, ...more });
const stageTrail = (events: WorkflowEvent[]) => events.map((e) => `${e.name}:${e.type}`);

describe('chapter workflow: brief and draft', () => {
  it('a 1,900-character draft expanded to only 2,100 fails with the exact reason', async () => {
    const m = scripted({ brief: [BRIEF], draft: [chapter(1900)], expand: [chapter(2100)] });
    const r = recorder();
    const error = await runDeepChapterGeneration(input('standard'), r.callbacks, deps(m.stream)).catch((e) => e);
    expect(error).toBeInstanceOf(ShortModelOutputError);
    expect(error.message.split('\n')[0]).toBe('章节正文生成失败：扩写后仅约 2100 字，低于最低完成线 2200 字。');
    expect(error.message.split('\n')[1].startsWith('原文：# 第3章')).toBe(true);
    expect(error.chars).toBe(2100);
    expect(m.roles()).toEqual(['brief', 'draft', 'expand']);
    const draftEvent = r.events.find((e) => e.name === 'chapter_draft' && e.type === 'completed')!;
    expect(draftEvent.result!.startsWith('正文初稿仅约 1900 字，低于最低完成线 2200 字，进入扩写补足。\n原文：')).toBe(true);
    expect(r.events.at(-1)).toMatchObject({ name: 'chapter_expansion', type: 'error' });
  });

  it('a brief under 100 characters is generated once more and then fails the workflow', async () => {
    const m = scripted({ brief: ['太短的任务书', '仍然很短'] });
    const r = recorder();
    const error = await runDeepChapterGeneration(input('standard'), r.callbacks, deps(m.stream)).catch((e) => e);
    expect(error).toBeInstanceOf(ShortModelOutputError);
    expect(error.message).toBe('写作任务书生成失败：重生成后仅约 4 字，低于最低完成线 100 字。\n原文：仍然很短');
    expect(m.roles()).toEqual(['brief', 'brief']);
    expect(stageTrail(r.events)).toEqual([
      'chapter_context:started',
      'chapter_context:completed',
      'chapter_task_brief:started',
      'chapter_task_brief:completed',
      'chapter_task_brief_retry:started',
      'chapter_task_brief_retry:error',
    ]);
    expect(r.events[3].params).toMatchObject({ chars: 6, preview: '太短的任务书', mode: 'standard', chapterNumber: 3 });
  });

  it('standard mode returns the draft without review, with stages and entries in order', async () => {
    const review = vi.fn();
    const m = scripted({ brief: [BRIEF], draft: [chapter(2600)] });
    const r = recorder();
    const result = await runDeepChapterGeneration(input('standard'), r.callbacks, deps(m.stream, { reviewChapter: review }));
    expect(review).not.toHaveBeenCalled();
    expect(result.finalContent).toBe(chapter(2600));
    expect(result).toMatchObject({ taskBrief: BRIEF, revised: false, reviewResults: [], planCompliance: '', executionReport: '' });
    expect(r.finals).toEqual([chapter(2600)]);
    expect(stageTrail(r.events)).toEqual([
      'chapter_context:started',
      'chapter_context:completed',
      'chapter_task_brief:started',
      'chapter_task_brief:completed',
      'chapter_draft:started',
      'chapter_draft:completed',
      'chapter_complete:started',
      'chapter_complete:completed',
    ]);
    expect(r.events[0]).toMatchObject({ id: 'deep_chapter:chapter_context', title: '读取上下文', detail: '读取大纲、章节目标、近期剧情、人物状态、伏笔和时间线。' });
    expect(r.events[1]).toMatchObject({ result: '上下文读取完成。', params: { recentSummaryCount: 1, hasOutline: true, hasPreviousChapterEnding: true } });
    expect(r.events.at(-1)).toMatchObject({ title: '完成标准写作', result: '标准模式写作完成，最终正文约 2600 字。', params: { chars: 2600, revised: false } });
    expect(r.entries.map((e) => `${e.stageId}/${e.kind}/${e.title}`)).toEqual([
      'read_context/stage_started/进入阶段',
      'read_context/read_source/读取内容',
      'read_context/extract_goal/提取目标',
      'read_context/extract_result/提取结果',
      'read_context/stage_output/阶段产物',
      'plot_analysis/stage_started/进入阶段',
      'plot_analysis/stage_input/接收内容',
      'plot_analysis/stage_output/写作任务书',
      'generate_draft/stage_started/进入阶段',
      'generate_draft/stage_input/接收内容',
      'generate_draft/stage_output/章节草稿',
      'final_output/final_output/最终正文',
    ]);
    expect(r.entries[1].content).toBe('已读取：作品完整大纲、上一章结尾、近期剧情（1 条）\n未读取到：人物状态、伏笔状态、时间线');
    expect(r.entries[4].content).toBe('已形成章节生成约束包，将传入写作任务书和正文初稿后直接完成。');
    // The draft prompt goes as a cacheable prefix part and the stage's own part.
    const parts = m.calls[1].messages[0].content as Array<{ text: string; cacheControl?: boolean }>;
    expect(parts[0].cacheControl).toBe(true);
    expect(parts[0].text).toContain('【强制遵守】作品完整大纲');
    expect(parts[1].cacheControl).toBeUndefined();
    expect(parts[1].text).toContain('你是专业小说正文写作助手。');
  });

  it('a repeating model is cut after its first repeat and the stage goes on with the cut text', async () => {
    const intro = chapter(800);
    const loop = '黑衣人举刀逼近，林远侧身闪过，刀锋擦着他的耳边落下，砖石碎裂，尘土飞扬，两人在狭窄的巷子里对峙不下，谁也不肯先退半步。';
    const tokens = [...(intro + loop.repeat(30))].reduce<string[]>((acc, ch, i) => (i % 7 === 0 ? acc.push(ch) : (acc[acc.length - 1] += ch), acc), []);
    const m = scripted({ brief: [BRIEF], draft: [{ tokens }] });
    const r = recorder();
    const result = await runDeepChapterGeneration(input('fast'), r.callbacks, {
      ...deps(m.stream),
      settings: () => ({ chapterTargetChars: 1000 }),
    });
    expect(result.finalContent.startsWith(intro)).toBe(true);
    const looped = result.finalContent.slice(intro.length);
    expect(looped.length).toBeGreaterThan(loop.length);
    expect(looped.length).toBeLessThan(loop.length * 3);
    expect(r.events.at(-1)).toMatchObject({ name: 'chapter_complete', title: '完成快速写作' });
  });
});

const blocking: ReviewIssue = { type: 'character_consistency', severity: 'error', message: '林远不应知道密信下落', evidence: '林远知道了密信的下落', suggestion: '改为怀疑' };
const warning: ReviewIssue = { type: 'pacing', severity: 'warning', message: '节奏偏慢' };

describe('chapter workflow: strict mode', () => {
  it('without a plan it reviews, revises, re-reviews and fixes, but audits nothing', async () => {
    const review = vi.fn().mockResolvedValueOnce([blocking, warning]).mockResolvedValueOnce([{ ...blocking, message: '称呼仍不一致' }]);
    const m = scripted({ brief: [BRIEF], draft: [chapter(2600)], revise: [chapter(2600, 1)], fix: [chapter(2600, 2)] });
    const r = recorder();
    const result = await runDeepChapterGeneration(input('strict'), r.callbacks, deps(m.stream, { reviewChapter: review }));
    expect(m.roles()).toEqual(['brief', 'draft', 'revise', 'fix']);
    expect(review).toHaveBeenCalledTimes(2);
    expect(review.mock.calls[1][3]).toMatchObject({ characterOnly: true, throwOnFailure: true });
    expect(result).toMatchObject({ revised: true, finalContent: chapter(2600, 2), draftContent: chapter(2600), planCompliance: '', executionReport: '' });
    expect(result.reviewResults).toHaveLength(3);
    // Only the post-revision blocking issue goes to the local fix.
    expect(m.calls[3].prompt).toContain('剩余问题：\n1. [error] 称呼仍不一致');
    expect(m.calls[3].prompt).not.toContain('节奏偏慢');
    expect(stageTrail(r.events).filter((s) => s.endsWith(':completed'))).toEqual([
      'chapter_context:completed',
      'chapter_task_brief:completed',
      'chapter_draft:completed',
      'chapter_review:completed',
      'chapter_revision:completed',
      'chapter_post_revision_review:completed',
      'chapter_final_polish:completed',
      'chapter_complete:completed',
    ]);
    expect(r.events.find((e) => e.name === 'chapter_review' && e.type === 'completed')!.result).toBe('AI 审稿完成，发现 2 个问题，其中 1 个阻断问题。');
    const analysis = r.entries.find((e) => e.title === '审稿分析')!.content;
    expect(analysis).toContain('【角色命中记忆库报告】\n1. [严重] 林远不应知道密信下落\n   - 证据：林远知道了密信的下落\n   - 建议：改为怀疑\n【其他审查问题】\n1. [提醒] 节奏偏慢');
    expect(r.events.at(-1)).toMatchObject({ title: '完成多任务写作循环', params: { revised: true } });
  });

  it('a failed review gives its note and no revision; remaining issues are none', async () => {
    const review = vi.fn().mockRejectedValue(new Error('模型超时'));
    const m = scripted({ brief: [BRIEF], draft: [chapter(2600)] });
    const r = recorder();
    const result = await runDeepChapterGeneration(input('strict'), r.callbacks, deps(m.stream, { reviewChapter: review }));
    expect(m.roles()).toEqual(['brief', 'draft']);
    expect(result).toMatchObject({ revised: false, finalContent: chapter(2600), reviewResults: [] });
    expect(r.events.find((e) => e.name === 'chapter_review' && e.type === 'error')!.result).toBe('AI 审稿失败：模型超时。已跳过自动返修，请在保存前手动复核正文。');
    expect(r.events.find((e) => e.name === 'chapter_revision' && e.type === 'completed')).toMatchObject({
      result: 'AI 审稿失败，无法安全判断返修项，已跳过自动返修。',
      params: { skipped: true, reviewFailed: true },
    });
    expect(r.events.find((e) => e.name === 'chapter_final_polish' && e.type === 'completed')!.result).toBe('未发现剩余问题，跳过阶段6。');
  });

  const plan = ['本章目标：林远夺回密信', 'S1 城门脱身', '输出结果：林远出城', 'S2 夜探府衙', '输出结果：找到密信', '结尾钩子：密信被掉包'].join('\n');
  const failing = JSON.stringify({ status: 'fail', sceneResults: [{ id: 'S1', passed: true }, { id: 'S2', passed: false, missing: ['找到密信'] }], repairItems: [] });
  const passing = JSON.stringify({ status: 'pass', sceneResults: [{ id: 'S1', passed: true }, { id: 'S2', passed: true }], repairItems: [] });
  const repairedText = chapter(2600).replace('# 第3章 夜探府衙\n', '# 第3章 夜探府衙\n林远在暗格里找到了密信。');

  it('with a plan it builds the contract (locally after a failed call) and adopts a repair only after a passing recheck', async () => {
    const m = scripted({ contract: [new Error('接口 500')], brief: [BRIEF], draft: [chapter(2600)], report: [failing, passing], repair: [repairedText] });
    const r = recorder();
    const result = await runDeepChapterGeneration(input('strict', { planBlueprint: plan }), r.callbacks, deps(m.stream, { reviewChapter: async () => [] }));
    expect(m.roles()).toEqual(['contract', 'brief', 'draft', 'report', 'repair', 'report']);
    expect(m.calls[1].prompt).toContain('## 用户确认计划的执行清单');
    expect(m.calls[1].prompt).toContain('### S2：夜探府衙');
    expect(m.calls[4].prompt).toContain('计划履约检查结果：\nS2 未完成：找到密信');
    expect(result.finalContent).toBe(repairedText);
    expect(r.finals).toEqual([chapter(2600), repairedText]);
    expect(result.executionReport).toBe('执行状态：已返修\n完成场景：S1/S2\n待处理偏离项：无');
    expect(r.events.find((e) => e.name === 'chapter_execution_repair' && e.type === 'completed')).toMatchObject({
      result: `执行失败项返修完成，正文约 ${2600 + 12} 字。`,
      params: { changed: true },
    });
  });

  it('keeps the text when the recheck still fails or the repair is rejected', async () => {
    const still = scripted({ contract: [new Error('接口 500')], brief: [BRIEF], draft: [chapter(2600)], report: [failing, failing], repair: [repairedText] });
    const a = recorder();
    const kept = await runDeepChapterGeneration(input('strict', { planBlueprint: plan }), a.callbacks, deps(still.stream, { reviewChapter: async () => [] }));
    expect(kept.finalContent).toBe(chapter(2600));
    expect(a.finals).toEqual([chapter(2600)]);
    expect(a.events.find((e) => e.name === 'chapter_execution_repair' && e.type === 'error')!.result).toBe('返修后执行清单复检仍未通过');
    expect(kept.executionReport).toBe('执行状态：需返修\n完成场景：S1\n待处理偏离项：S2 未完成：找到密信');

    const short = scripted({ contract: [new Error('接口 500')], brief: [BRIEF], draft: [chapter(2000)], report: [failing], repair: [chapter(2000).slice(0, 1300)] });
    const b = recorder();
    const rejected = await runDeepChapterGeneration(input('strict', { planBlueprint: plan }), b.callbacks, {
      ...deps(short.stream, { reviewChapter: async () => [] }),
      settings: () => ({ chapterTargetChars: 2000 }),
    });
    expect(rejected.finalContent).toBe(chapter(2000));
    expect(short.roles()).toEqual(['contract', 'brief', 'draft', 'report', 'repair']);
    expect(b.events.find((e) => e.name === 'chapter_execution_repair' && e.type === 'error')!.result).toBe('返修后正文明显变短');
  });

  it('a failing repair call keeps the text and says the report failed', async () => {
    const m = scripted({ contract: [new Error('接口 500')], brief: [BRIEF], draft: [chapter(2600)], report: [failing], repair: [new Error('连接被重置')] });
    const r = recorder();
    const result = await runDeepChapterGeneration(input('strict', { planBlueprint: plan }), r.callbacks, deps(m.stream, { reviewChapter: async () => [] }));
    expect(result.finalContent).toBe(chapter(2600));
    expect(result.executionReport).toBe('执行报告生成失败，已保留正文：连接被重置');
    expect(r.events.find((e) => e.name === 'chapter_execution_repair' && e.type === 'error')!.result).toBe('连接被重置');
    expect(r.events.at(-1)).toMatchObject({ name: 'chapter_complete', type: 'completed' });
  });

  it('a plan without a contract goes through plan compliance, its repair and recheck', async () => {
    const partial = JSON.stringify({ status: 'partial_deviation', summary: '漏了钩子', deviations: [{ point: '章末钩子缺失', evidence: '结尾平淡', suggestion: '补上掉包' }] });
    const m = scripted({ brief: [BRIEF], draft: [chapter(2600)], compliance: [partial, '{"status":"mostly_compliant"}'], repair: [repairedText] });
    const r = recorder();
    const result = await runDeepChapterGeneration(input('strict', { planBlueprint: plan }), r.callbacks, {
      ...deps(m.stream, { reviewChapter: async () => [] }),
      runChapterExecutionContractBuild: async () => null,
    });
    expect(m.roles()).toEqual(['brief', 'draft', 'compliance', 'repair', 'compliance']);
    expect(result.finalContent).toBe(repairedText);
    expect(result.planCompliance.split('\n').slice(0, 3)).toEqual(['计划偏离点返修：已完成', '返修前履约状态：部分偏离', '已处理偏离点数量：1']);
    const entry = r.entries.find((e) => e.title === '计划履约度')!.content;
    expect(entry).toContain('履约状态：部分偏离\n偏离点数量：1\n处理决定：触发轻量返修\n总评：漏了钩子\n1. 章末钩子缺失\n   正文证据：结尾平淡\n   建议修正：补上掉包');
  });
});

describe('chapter workflow: previous chapters and entity search', () => {
  it('chapter 1 has no previous analysis; chapter 3 with the setting on has one in its context', async () => {
    const analyze = vi.fn().mockResolvedValue('第2章：林远被困城门。');
    const on = () => ({ chapterTargetChars: 3000, deepPreviousChaptersAnalysis: true });
    const one = scripted({ brief: [BRIEF], draft: [chapter(2600)] });
    await runDeepChapterGeneration(input('standard', { chapterNumber: 1, userRequest: '写第1章' }), {}, { ...deps(one.stream, { analyzePreviousChapters: analyze }), settings: on });
    expect(analyze).not.toHaveBeenCalled();
    const three = scripted({ brief: [BRIEF], draft: [chapter(2600)] });
    await runDeepChapterGeneration(input('standard'), {}, { ...deps(three.stream, { analyzePreviousChapters: analyze }), settings: on });
    expect(analyze).toHaveBeenCalledWith('/p', 3, config, 3, undefined, expect.anything());
    expect(three.calls[0].prompt).toContain('## 前情分析\n\n第2章：林远被困城门。');
  });

  const pack: ContextPack = { ...emptyContextPack('写第3章'), characterStates: '林远：轻伤', previousChapterEnding: '苏晴离开' };
  const searchConfig = { provider: 'tavily', apiKey: 'tvly-secret-key', providerConfigs: {} };
  const base = (stream: StreamChatFn, more: Partial<EntitySearchOptions> = {}): EntitySearchOptions => ({
    projectPath: '/p',
    userRequest: '写第3章，林远在长安遇见苏晴',
    outline: '',
    contextPack: pack,
    chapterNumber: 3,
    streamChat: stream,
    llmConfig: config,
    searchApiConfig: searchConfig,
    listEntityNames: async () => ['苏晴之墓'],
    readPreviousBodies: async () => [{ chapterNumber: 2, body: '青云宗的山门前。' }],
    ...more,
  });

  it.each<[string, Partial<EntitySearchOptions>, Record<string, Answer[]>, string]>([
    ['search not configured', { searchApiConfig: { provider: 'none' } }, {}, '未配置外部搜索，跳过联网补搜；可在「设置 → 网页搜索」配置搜索源'],
    ['nothing extracted', {}, { extract: ['{"entities":[]}'] }, '未从任务与章纲中抽出候选实体，跳过联网补搜'],
    ['all found locally', {}, { extract: ['```json\n{"entities":["林远","苏晴","青云宗"]}\n```'] }, '候选实体已能在前文或实体表中找到，跳过联网补搜：林远、苏晴、青云宗'],
    ['judged self-made', {}, { extract: ['["长安","玄天剑"]'], judge: ['{"needExternal":[]}'] }, '判定为本书自造、无需联网：长安、玄天剑'],
  ])('%s → its note and no search', async (_, more, script, note) => {
    const m = scripted(script);
    const search = vi.fn();
    const r = await collectWritingEntityWebSearch(base(m.stream, { ...more, search }));
    expect(r).toMatchObject({ skipped: true, notes: [note], markdown: '' });
    expect(search).not.toHaveBeenCalled();
  });

  it('chapter 1 reads no previous bodies', async () => {
    const bodies = vi.fn(async () => []);
    const m = scripted({ extract: ['{"entities":[]}'] });
    await collectWritingEntityWebSearch(base(m.stream, { chapterNumber: 1, readPreviousBodies: bodies }));
    expect(bodies).not.toHaveBeenCalled();
    await collectWritingEntityWebSearch(base(scripted({ extract: ['{"entities":[]}'] }).stream, { readPreviousBodies: bodies }));
    expect(bodies).toHaveBeenCalledWith('/p', 3, 3, undefined);
  });

  it('searches the selected names, merges results and keeps the key out of its notes', async () => {
    const m = scripted({ extract: ['{"entities":["长安","玄天剑"]}'], judge: ['{"needExternal":[{"name":"长安","englishQuery":"Chang an"},{"name":"不在候选"}]}'] });
    const search = vi.fn(async (q: string) => {
      if (q === 'Chang an') throw new Error('401 bad key tvly-secret-key');
      return [
        { title: '长安城', url: 'https://www.example.org/changan', snippet: '唐代都城', source: 'tavily' },
        { title: '长安城', url: 'https://WWW.example.org/changan', snippet: '重复', source: 'tavily' },
      ];
    });
    const started = vi.fn();
    const r = await collectWritingEntityWebSearch(base(m.stream, { search, onSearchStart: started }));
    expect(started).toHaveBeenCalledWith(['长安', 'Chang an']);
    expect(search).toHaveBeenCalledWith('长安', searchConfig, 8);
    expect(r.searchedNames).toEqual(['长安']);
    expect(r.markdown).toBe('## 外部检索（仅补本地缺失实体）\n### 长安\n- 长安城 https://www.example.org/changan\n  唐代都城');
    expect(r.notes).toEqual(['搜索「Chang an」失败：401 bad key ***']);
    expect(m.calls[1].prompt).toContain('\n\n长安\n玄天剑');
  });
});

describe('the workflow as the agent tool calls it', () => {
  it('relays stages and entries and answers the tool result fields', async () => {
    const { chapterWorkflowForAgent } = await import('./index');
    const m = scripted({ brief: [BRIEF], draft: [chapter(2600)] });
    const stages: Array<{ stage: string; status: string }> = [];
    const activities: unknown[] = [];
    const run = chapterWorkflowForAgent(() => deps(m.stream));
    const result = await run({ projectPath: '/p', userRequest: '写第3章', chapterNumber: 3, llmConfig: config, aiWorkflowMode: 'fast' }, undefined, {
      onStage: (s) => stages.push({ stage: s.stage, status: s.status }),
      onActivity: (a) => activities.push(a),
    });
    expect(stages.slice(0, 2)).toEqual([
      { stage: 'chapter_context', status: 'started' },
      { stage: 'chapter_context', status: 'completed' },
    ]);
    expect(activities).toHaveLength(12);
    expect(result).toEqual({ finalContent: chapter(2600), revised: false, taskBrief: BRIEF, report: '', compliance: '' });
  });
});
