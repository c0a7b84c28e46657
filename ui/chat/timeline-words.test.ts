import { describe, expect, it } from 'vitest';
import { mergeToolEventIntoStages, stageSummary } from './agent-records';

describe('the timeline shows what a tool read, not the page front matter', () => {
  it('the stage of a chapter read sums up its text', () => {
    const result = '---\ntype: chapter\ntitle: "第2章 客栈"\nchapter_number: 2\nchapter_status: draft\n---\n\n# 第2章 客栈\n\n密信被人调包。';
    const stages = mergeToolEventIntoStages([], { type: 'result', callId: 'c1', name: 'read_chapter', params: { name: '第2章' }, result, timestamp: 1 });
    const stage = stages.find((s) => s.events.some((e) => e.toolCallId === 'c1'))!;
    const content = stage.events.at(-1)!.content;
    expect(content).toBe('# 第2章 客栈\n\n密信被人调包。');
    expect(stageSummary(stage)).not.toMatch(/---|chapter_number|type:/);
  });
});
