import { afterEach, describe, expect, it } from 'vitest';
import { useChatStore } from './chat';
import { writingArea } from './index';

afterEach(() => useChatStore.setState({ conversations: [], messages: [] } as never));

describe('the writing chat offered to other areas', () => {
  it('gives each conversation its own messages in order, interleaved ones sorted apart, an empty one empty', () => {
    const conv = (id: string, title: string) => ({ id, title, createdAt: 1, updatedAt: 1 });
    const msg = (conversationId: string, role: string, content: string) => ({ id: content, role, content, timestamp: 1, conversationId });
    useChatStore.setState({
      conversations: [conv('a', '开篇'), conv('b', '人物'), conv('c', '空会话')],
      messages: [msg('b', 'user', '林风是谁？'), msg('a', 'user', '写雨夜'), msg('b', 'assistant', '剑宗弃徒。'), msg('x', 'user', '已删会话的消息'), msg('a', 'assistant', '从破庙写起。')],
    } as never);
    expect(writingArea.services?.chatTranscripts?.()).toEqual([
      { id: 'a', title: '开篇', messages: [{ role: 'user', content: '写雨夜' }, { role: 'assistant', content: '从破庙写起。' }] },
      { id: 'b', title: '人物', messages: [{ role: 'user', content: '林风是谁？' }, { role: 'assistant', content: '剑宗弃徒。' }] },
      { id: 'c', title: '空会话', messages: [] },
    ]);
  });
});
