import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../../platform';
import { FakeBridge } from '../../platform/test-support/fake-bridge';
import { resetFileServiceForTests } from '../../project/fs';
import { registerWorkspaceServices, resetWorkspaceServices, type ChatSendRequest } from '../../project/workspace-services';
import { useWikiStore } from '../../project/wiki-store';
import { ChatPanel } from './ChatPanel';
import { useChatStore, type ReferenceToken } from './chat-store';
import { NEW_CONVERSATION_KEY, useTurnStore } from './turn/turn-store';

const ref = (id: string, title: string): ReferenceToken => ({ id, category: 'chapter', title, displayTitle: title, path: `wiki/chapters/${id}.md` });
const chips = () => Array.from(document.querySelectorAll('[data-ui-reference]')).map((e) => e.getAttribute('data-reference-id'));
const input = () => screen.getByPlaceholderText('写下你的想法，或 @ 引用资料...') as HTMLTextAreaElement;

beforeEach(() => {
  setTransport(new FakeBridge());
  resetFileServiceForTests();
  useChatStore.getState().reset();
  useTurnStore.setState({ composerWarning: '', saveStatus: '', pendingPlans: {}, composerClears: {}, composerChips: {} });
});
afterEach(() => {
  cleanup();
  resetWorkspaceServices();
  useWikiStore.setState(useWikiStore.getInitialState());
});

describe('composer state per conversation', () => {
  it('keeps each conversation its own chips and draft across switches, and drops a deleted one', () => {
    const chat = useChatStore.getState();
    const b = chat.createConversation();
    const a = chat.createConversation();
    render(<ChatPanel />);
    act(() => useChatStore.getState().enqueueReferenceTokens([ref('c1', '第1章')]));
    fireEvent.change(input(), { target: { value: '写A' } });
    expect(chips()).toEqual(['c1']);

    // A turn of A cleared its composer once; B has never been cleared.
    act(() => useTurnStore.getState().clearComposer(a));
    expect(chips()).toEqual([]);
    act(() => useChatStore.getState().enqueueReferenceTokens([ref('c2', '第2章')]));
    fireEvent.change(input(), { target: { value: '还是A' } });

    act(() => useChatStore.getState().setActiveConversation(b));
    expect(chips()).toEqual([]);
    act(() => useChatStore.getState().enqueueReferenceTokens([ref('c3', '第3章')]));
    fireEvent.change(input(), { target: { value: '写B' } });

    act(() => useChatStore.getState().setActiveConversation(a));
    expect(chips()).toEqual(['c2']);
    expect(input().value).toBe('还是A');
    act(() => useChatStore.getState().setActiveConversation(b));
    expect(chips()).toEqual(['c3']);
    expect(input().value).toBe('写B');

    // Removing the last chip removes the conversation's entry; deleting a conversation drops its chips.
    fireEvent.click(screen.getByRole('button', { name: '移除引用 第3章' }));
    expect(useTurnStore.getState().composerChips).toEqual({ [a]: [ref('c2', '第2章')] });
    act(() => useChatStore.getState().deleteConversation(a));
    expect(useTurnStore.getState().composerChips).toEqual({});
  });

  it('a turn clears the chips of its own conversation even while another one is shown', () => {
    const chat = useChatStore.getState();
    const b = chat.createConversation();
    const a = chat.createConversation();
    useTurnStore.getState().addComposerChips(a, [ref('c1', '第1章')]);
    useTurnStore.getState().addComposerChips(b, [ref('c2', '第2章')]);
    render(<ChatPanel />);
    expect(chips()).toEqual(['c1']);
    act(() => useTurnStore.getState().clearComposer(b));
    expect(chips()).toEqual(['c1']);
    act(() => useChatStore.getState().setActiveConversation(b));
    expect(chips()).toEqual([]);
  });

  it('references sent before any conversation exists open one, and a first send takes the chips and text along', async () => {
    render(<ChatPanel />);
    act(() => useChatStore.getState().enqueueReferenceTokens([ref('c1', '第1章')]));
    const first = useChatStore.getState().activeConversationId!;
    expect(first).toBeTruthy();
    expect(chips()).toEqual(['c1']);

    // Without a conversation, picked chips wait under the new-conversation key until the first send.
    act(() => useChatStore.getState().reset());
    act(() => useTurnStore.getState().addComposerChips(NEW_CONVERSATION_KEY, [ref('c9', '第9章')]));
    expect(chips()).toEqual(['c9']);
    const sent: ChatSendRequest[] = [];
    // A send the turn refuses leaves the composer as it was.
    registerWorkspaceServices({ sendChatMessage: vi.fn(async (r: ChatSendRequest) => void sent.push(r)) });
    fireEvent.change(input(), { target: { value: '写第9章' } });
    fireEvent.keyDown(input(), { key: 'Enter' });
    await act(async () => undefined);
    const created = useChatStore.getState().activeConversationId!;
    expect(sent).toEqual([expect.objectContaining({ conversationId: created, text: '写第9章', references: [ref('c9', '第9章')] })]);
    expect(useTurnStore.getState().composerChips).toEqual({ [created]: [ref('c9', '第9章')] });
    expect(chips()).toEqual(['c9']);
    expect(input().value).toBe('写第9章');
  });
});

describe('the empty chat', () => {
  it.each([
    ['no outline assistant installed', false, null],
    ['an outline assistant that may start', true, null],
    ['an outline assistant at its run limit', true, '大纲 AI 会话最多同时运行 3 个任务，请等待任一任务结束后再发送。'],
  ])('offers 生成小说大纲 with %s', (_case, installed, reason) => {
    const open = vi.fn();
    if (installed) registerWorkspaceServices({ openNovelOutlineWizard: open, novelOutlineBlockedReason: () => reason });
    render(<ChatPanel />);
    expect(screen.getByText('一起写下一段故事')).toBeTruthy();
    const button = screen.queryByRole('button', { name: '生成小说大纲' }) as HTMLButtonElement | null;
    if (!installed) {
      expect(button).toBeNull();
      return;
    }
    expect(button!.disabled).toBe(reason !== null);
    expect(button!.getAttribute('title')).toBe(reason);
    fireEvent.click(button!);
    expect(open).toHaveBeenCalledTimes(reason === null ? 1 : 0);
  });
});
