import { describe, expect, it } from 'vitest';
import { describeToolCall, mergeStageEvent, mergeToolEvent, mergeToolEventIntoStages, orderStages, splitReasoning, stageSummary, timelineEntries, type StageRecord, type ToolCallRecord, type ToolEvent } from './agent-records';

const ev = (type: string, callId: string, name: string, timestamp: number, extra: Partial<ToolEvent> = {}): ToolEvent => ({ type, callId, name, timestamp, ...extra });

function run(events: ToolEvent[]): ToolCallRecord[] {
  return events.reduce<ToolCallRecord[]>((r, e) => mergeToolEvent(r, e), []);
}

describe('tool call records', () => {
  it('merges a start and its result into one done record with both times', () => {
    const records = run([ev('call_started', 'c1', 'read_chapter', 10, { params: { path: 'a.md' } }), ev('result', 'c1', 'read_chapter', 25, { result: 'text' })]);
    expect(records).toEqual([{ id: 'c1', name: 'read_chapter', params: { path: 'a.md' }, result: 'text', status: 'done', startedAt: 10, finishedAt: 25 }]);
  });

  it('folds three chapter reads, and a memory read between them breaks the run', () => {
    const reads = (names: string[]) => run(names.flatMap((n, i) => [ev('call_started', `c${i}`, n, 100 + i * 10), ev('result', `c${i}`, n, 105 + i * 10)]));
    const three = timelineEntries(reads(['read_chapter', 'read_chapter', 'read_chapter']));
    expect(three).toHaveLength(1);
    expect(three[0]).toMatchObject({ kind: 'group', title: '已读取章节', durationMs: 15 });
    const broken = timelineEntries(reads(['read_chapter', 'read_memory', 'read_chapter']));
    expect(broken.map((e) => e.kind)).toEqual(['call', 'call', 'call']);
  });

  it('hides a record whose children are shown, and never folds a running read', () => {
    const records = run([ev('call_started', 'p', 'run_chapter_workflow', 1), ev('call_started', 'k', 'chapter_draft', 2, { parentCallId: 'p' }), ev('call_started', 'r1', 'read_chapter', 3), ev('result', 'r1', 'read_chapter', 4), ev('call_started', 'r2', 'read_chapter', 5)]);
    expect(timelineEntries(records).map((e) => (e.kind === 'call' ? e.record.id : e.title))).toEqual(['k', 'r1', 'r2']);
  });
});

describe('describeToolCall', () => {
  it.each([
    ['read_chapter', { path: '/p/wiki/chapters/第1章.md' }, '', 'done', '读取章节《第1章.md》'],
    ['read_chapter', {}, '', 'done', '读取章节'],
    ['read_chat_history', { conversationTitle: '旧谈' }, '', 'done', '读取 AI 会话「旧谈」'],
    ['write_outline_node', { nodeTitle: '第一幕', outlineName: '卷一' }, '', 'done', '生成大纲节点写入草稿「第一幕」到「卷一」'],
    ['web_search', { query: '雨' }, '{"resultCount":3}', 'done', '联网搜索「雨」（3 条来源）'],
    ['web_search', { query: '雨' }, '{"status":"not_configured"}', 'done', '联网搜索「雨」未执行：未配置外部搜索'],
    ['web_search', {}, '{"status":"error","message":"quota"}', 'error', '联网搜索失败：quota'],
    ['read_web_page', { url: 'https://www.example.com/a/b/' }, '', 'done', '读取网页「example.com/a/b」'],
    ['chapter_review', {}, '', 'done', '执行 AI 审稿'],
    ['mystery_tool', {}, '', 'done', 'mystery_tool'],
  ])('%s %j → %s', (name, params, result, status, text) => expect(describeToolCall({ name, params, result, status: status as never })).toBe(text));
});

describe('stages', () => {
  const se = (stageId: string, kind: string, timestamp: number, content = '') => ({ id: `${stageId}-${timestamp}`, stageId, kind, title: '', content, timestamp });
  const apply = (events: ReturnType<typeof se>[]) => events.reduce<StageRecord[]>((s, e) => mergeStageEvent(s, e), []);

  it('a new stage ends the running ones except the tool and workflow stages', () => {
    const stages = apply([se('react_tools', 'tool_call', 1, 'x'), se('read_context', 'stage_started', 2, '读取'), se('plot_analysis', 'stage_started', 3, '分析')]);
    expect(Object.fromEntries(stages.map((s) => [s.id, s.status]))).toEqual({ react_tools: 'running', read_context: 'done', plot_analysis: 'running' });
  });

  it('a stage with only its start shows its description as summary', () => {
    const [s] = apply([se('generate_draft', 'stage_started', 1, '开始写草稿')]);
    expect(s.title).toBe('生成章节草稿');
    expect(stageSummary(s)).toBe('开始写草稿');
  });

  it('orders stages by the workflow order and hides the workflow umbrella', () => {
    const stages = apply([se('chapter_workflow', 'stage_started', 1), se('final_output', 'final_output', 2, '完'), se('read_context', 'stage_started', 3), se('task_understanding', 'stage_started', 4)]);
    expect(orderStages(stages).map((s) => s.id)).toEqual(['read_context', 'final_output']);
  });

  it('puts tool events into their stage with readable titles', () => {
    const stages = mergeToolEventIntoStages([], ev('result', 'c1', 'read_memory', 5, { result: '林舟：主角' }));
    expect(stages[0]).toMatchObject({ id: 'read_context', events: [{ kind: 'read_source', title: '调用完成：read_memory', content: '林舟：主角' }] });
    expect(mergeToolEventIntoStages([], ev('result', 'c2', 'chapter_draft', 6, { parentCallId: 'p' }))).toEqual([]);
  });
});

describe('splitReasoning', () => {
  it.each([
    ['<think>plan</think>答案', 'plan', '答案'],
    ['答案在前<think>还没想完', '还没想完', '答案在前'],
    ['前面是想法</thinking>后面是答案', '前面是想法', '后面是答案'],
    ['<THINK>Okay, the user wants a scene. First, I need to analyze constraints.</THINK>好', '', '好'],
    ['<think>## 阶段1：上下文分析\n读了三章\n\n## 阶段2：构思\n写雨夜</think>正文', '## 阶段1：上下文分析\n读了三章\n\n## 阶段2：构思\n写雨夜', '正文'],
  ])('%j', (text, thinking, answer) => expect(splitReasoning(text)).toEqual({ thinking, answer }));
});
