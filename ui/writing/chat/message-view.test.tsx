import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import type { ChatMessage, ReferenceToken } from './chat-store';
import { MessageView } from './MessageView';
import { reasoningBoxTitle, type ToolCallRecord } from '../../chat/agent-records';
import { AgentTimeline } from '../../chat/AgentTimeline';

afterEach(cleanup);

const chip = (id: string, title: string): ReferenceToken => ({ id, category: 'chapter', title, displayTitle: title, path: `wiki/chapters/${title}.md` });
const message = (fields: Partial<ChatMessage>): ChatMessage => ({ id: 'm1', role: 'assistant', content: '', timestamp: 1, conversationId: 'c', ...fields });

describe('a sent message', () => {
  it('shows the @ chips the turn stored with it, read-only', () => {
    const { container } = render(<MessageView message={message({ role: 'user', content: '接着写', attachedReferences: [chip('a', '第1章'), chip('b', '第2章')] })} />);
    const chips = container.querySelectorAll('.kv-chat-msg-user [data-reference-category="chapter"]');
    expect([...chips].map((c) => c.textContent)).toEqual(['@第1章', '@第2章']);
    expect(screen.queryByRole('button', { name: /移除引用/ })).toBeNull();
  });
});

describe("the model's reasoning", () => {
  it('streams into the thinking entry of the timeline and stays on the finished reply', () => {
    const { rerender } = render(<MessageView message={message({ reasoning_content: '先想林风为何回头', isAgentRunning: true })} streamingText="" running />);
    expect(screen.getByText('思考中')).toBeTruthy();
    expect(screen.getByText('先想林风为何回头')).toBeTruthy();
    rerender(<MessageView message={message({ content: '他回头了。', reasoning_content: '先想林风为何回头' })} />);
    const folded = screen.getByRole('button', { name: '思考完成，8字，点击展开' });
    fireEvent.click(folded);
    expect(screen.getByText('先想林风为何回头')).toBeTruthy();
    expect(screen.getByText('他回头了。')).toBeTruthy();
  });

  it.each([
    ['plain, streaming', '想一想', true, '思考中...', 0],
    ['plain, finished', '想一想', false, '思考过程', 0],
    ['staged, streaming', '## 阶段1：分析\n读\n## 阶段2：构思\n写', true, '工作流进行中...', 2],
    ['staged, finished', '阶段 1.1：分析\n读\n阶段 1.2：构思\n写\n阶段 2：成稿', false, '工作流阶段', 3],
  ])('a reasoning box, %s, is titled by the Part', (_name, text, streaming, title, stages) => {
    expect(reasoningBoxTitle(text, streaming)).toEqual({ title, stages });
  });

  it('a reply with its reasoning in the text shows the titled box above the answer', () => {
    render(<MessageView message={message({ content: '<think>## 阶段1：分析\n读了两章\n\n## 阶段2：构思\n写雪夜</think>雪夜。' })} />);
    expect(screen.getByText('工作流阶段 · 2 个阶段')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: '展开' }));
    expect(screen.getByText(/## 阶段2：构思/)).toBeTruthy();
  });
});

describe('writes awaiting approval', () => {
  const write = (id: string, outlineName: string): ToolCallRecord => ({ id, name: 'write_outline_node', params: { outlineName, nodeTitle: id }, result: '', status: 'approval_required', startedAt: 1, finishedAt: 0 });
  it('warn when two or more outline writes name one file, matched as the write tool names it', () => {
    const records = [write('a', '卷一/章纲'), write('b', '卷一\\章纲.MD'), write('c', '总纲'), { ...write('d', '总纲'), status: 'done' as const }];
    render(<AgentTimeline records={records} thinking="" streaming={false} approvals={{ confirm: () => undefined, reject: () => undefined }} />);
    const alert = screen.getByRole('alert');
    expect(alert.textContent).toBe('⚠ 警告：以下文件有多个写入项指向同一文件名：共 2 项写入「卷一/章纲.md」，确认前建议先在中部编辑区合并内容');
  });

  it('stay quiet for one write per file', () => {
    render(<AgentTimeline records={[write('a', '卷一/章纲'), write('b', '总纲')]} thinking="" streaming={false} approvals={{ confirm: () => undefined, reject: () => undefined }} />);
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.getAllByText('大纲写入需要确认')).toHaveLength(2);
  });
});
