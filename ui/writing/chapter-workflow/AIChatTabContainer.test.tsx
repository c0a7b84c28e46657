import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useChatStore } from '../chat/chat-store';
import { detectDeviations } from './draft-checks';
import { useDraftReviewStore } from './draft-review-store';

const dialog = vi.hoisted(() => ({ confirm: vi.fn(async () => true) }));
const writes = vi.hoisted(() => ({ writeChapterBody: vi.fn(async () => undefined) }));
vi.mock('../../platform/dialog', () => ({ confirm: dialog.confirm }));
vi.mock('../open-update', () => ({ writeChapterBody: writes.writeChapterBody }));
vi.mock('../chat/ChatPanel', () => ({ ChatPanel: () => <div data-testid="chat-panel">对话</div> }));

const { AIChatTabContainer } = await import('./AIChatTabContainer');

const DRAFT = '# 第3章 夜探\n林远知道了密信的下落。';
const REVISED = '# 第3章 夜探\n林远怀疑密信另有去处。';
const memory = { cognition: [{ character: '林远', knows: [], doesNotKnow: ['密信的下落'] }], states: [], foreshadowing: [], previous: null };

function reply(chapterRef?: unknown) {
  useChatStore.getState().reset();
  const conversationId = useChatStore.getState().createConversation();
  const message = useChatStore.getState().addMessage('assistant', DRAFT, chapterRef ? { chapterRef } : {})!;
  return { conversationId, messageId: message.id };
}

beforeEach(() => {
  useDraftReviewStore.getState().reset();
  dialog.confirm.mockClear();
  writes.writeChapterBody.mockClear();
});
afterEach(cleanup);

describe('AI area tabs', () => {
  it('shows the chat until a review starts, then the review tab with its deviation and a locked dialog tab', () => {
    render(<AIChatTabContainer />);
    expect(screen.getByTestId('chat-panel')).toBeTruthy();
    const target0 = reply();
    let run = 0;
    act(() => void (run = useDraftReviewStore.getState().startReview(DRAFT, target0)));
    expect(screen.queryByTestId('chat-panel')).toBeNull();
    expect(screen.getByRole('status').textContent).toContain('正在加载记忆中心数据...');
    act(() => useDraftReviewStore.getState().setResult({ deviations: detectDeviations(DRAFT, memory), revisedDraft: REVISED, repairSummary: '校验完成，剩余偏差 1 项。', retryRound: 2, truncated: false }, run));
    expect(screen.getByRole('status').textContent).toBe('发现 1 项偏差');
    expect(screen.getByText('偏差报告（1 项）')).toBeTruthy();
    expect(screen.getByText('角色认知')).toBeTruthy();
    expect((screen.getByRole('tab', { name: '写作对话' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByText('第 2 行'));
    expect(screen.getByText('记忆中心记录：林远 不知道「密信的下落」')).toBeTruthy();
  });

  it('"接受修订" puts the revision into the reply, and into its saved chapter once the writer agrees', async () => {
    const target = reply({ chapterNumber: 3, path: '/p/wiki/chapters/chapter-003.md', savedAt: 1 });
    render(<AIChatTabContainer />);
    let run = 0;
    act(() => void (run = useDraftReviewStore.getState().startReview(DRAFT, target)));
    act(() => useDraftReviewStore.getState().setResult({ deviations: [], revisedDraft: REVISED, repairSummary: '校验完成，共修复 1 轮，无剩余偏差。', retryRound: 1, truncated: false }, run));
    fireEvent.click(screen.getByRole('button', { name: '接受修订' }));
    expect(useChatStore.getState().messages.find((m) => m.id === target.messageId)!.content).toBe(REVISED);
    await waitFor(() => expect(writes.writeChapterBody).toHaveBeenCalledWith('/p/wiki/chapters/chapter-003.md', REVISED));
    expect(dialog.confirm).toHaveBeenCalledWith('这条回复已保存为第3章，是否把修订稿也写入该章节？');
    expect(screen.getByText('已处理本次审稿结果。')).toBeTruthy();
    fireEvent.click(screen.getByRole('tab', { name: '写作对话' }));
    expect(screen.getByTestId('chat-panel')).toBeTruthy();
  });

  it('rejecting keeps the reply and a clean draft cannot be "accepted"', () => {
    const target = reply();
    render(<AIChatTabContainer />);
    let run = 0;
    act(() => void (run = useDraftReviewStore.getState().startReview(DRAFT, target)));
    act(() => useDraftReviewStore.getState().setResult({ deviations: [], revisedDraft: DRAFT, repairSummary: '无偏差，校验完成。', retryRound: 0, truncated: false }, run));
    expect((screen.getByRole('button', { name: '接受修订' }) as HTMLButtonElement).disabled).toBe(true);
    expect(screen.getByText('全部通过')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: '拒绝修订' }));
    expect(useChatStore.getState().messages[0].content).toBe(DRAFT);
    expect(dialog.confirm).not.toHaveBeenCalled();
  });
});
