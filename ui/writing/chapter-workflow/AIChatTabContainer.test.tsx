import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../../platform';
import { FakeBridge } from '../../platform/test-support/fake-bridge';
import { useChatStore } from '../chat/chat-store';
import { detectDeviations, rulePlotCheck } from './draft-checks';
import { useDraftReviewStore } from './draft-review-store';
import { startPostWriteChecks } from './post-write';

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
  it('going back to the dialog keeps the review, whose tab brings it back with what arrived meanwhile', () => {
    const target = reply();
    render(<AIChatTabContainer />);
    let run = 0;
    act(() => void (run = useDraftReviewStore.getState().startReview(DRAFT, target)));
    act(() => useDraftReviewStore.getState().setResult({ deviations: [], revisedDraft: DRAFT, repairSummary: '无偏差，校验完成。', retryRound: 0, truncated: false }, run));
    fireEvent.click(screen.getByRole('tab', { name: '写作对话' }));
    expect(screen.getByTestId('chat-panel')).toBeTruthy();
    const reviewTab = screen.getByRole('tab', { name: '审稿结果' }) as HTMLButtonElement;
    expect(reviewTab.disabled).toBe(false);
    expect(reviewTab.getAttribute('aria-selected')).toBe('false');
    act(() => useDraftReviewStore.getState().setPlotCheck({ check: rulePlotCheck(DRAFT), source: 'rule', fallbackReason: '未配置可用模型' }, run));
    expect(screen.getByTestId('chat-panel')).toBeTruthy();
    fireEvent.click(reviewTab);
    expect(screen.queryByTestId('chat-panel')).toBeNull();
    expect(screen.getByText('全部通过')).toBeTruthy();
    expect(screen.getByRole('region', { name: '剧情自检' })).toBeTruthy();
    // A later chapter reply starts its own review, which comes forward again.
    fireEvent.click(screen.getByRole('tab', { name: '写作对话' }));
    act(() => void useDraftReviewStore.getState().startReview(REVISED, target));
    expect(screen.queryByTestId('chat-panel')).toBeNull();
    expect(screen.queryByRole('region', { name: '剧情自检' })).toBeNull();
  });

  it('"返回对话" with deviations still undecided keeps the review, and its tab brings the decision back', () => {
    const target = reply();
    render(<AIChatTabContainer />);
    let run = 0;
    act(() => void (run = useDraftReviewStore.getState().startReview(DRAFT, target)));
    act(() => useDraftReviewStore.getState().setResult({ deviations: detectDeviations(DRAFT, memory), revisedDraft: REVISED, repairSummary: '校验完成，剩余偏差 1 项。', retryRound: 2, truncated: false }, run));
    fireEvent.click(screen.getByRole('button', { name: '返回对话' }));
    expect(screen.getByTestId('chat-panel')).toBeTruthy();
    fireEvent.click(screen.getByRole('tab', { name: '审稿结果' }));
    expect(screen.getByText('偏差报告（1 项）')).toBeTruthy();
    expect((screen.getByRole('button', { name: '接受修订' }) as HTMLButtonElement).disabled).toBe(false);
    expect(useChatStore.getState().messages.find((m) => m.id === target.messageId)!.content).toBe(DRAFT);
  });

  it('shows the plot self-check of the reply: each dimension, its verdict and who judged it', async () => {
    setTransport(new FakeBridge());
    const target = reply();
    render(<AIChatTabContainer />);
    const streamChat = vi.fn(async () => undefined);
    await act(() =>
      startPostWriteChecks({ projectPath: '/p', content: DRAFT, chapterNumber: 3, config: null, target, model: { streamChat: streamChat as never, resolveModel: () => null } }),
    );
    const section = screen.getByRole('region', { name: '剧情自检' });
    const check = rulePlotCheck(DRAFT);
    expect(section.textContent).toContain(`剧情自检（${check.passedCount}/7 项通过）`);
    expect(section.textContent).toContain('规则检查（未配置可用模型）');
    for (const item of check.items) expect(section.textContent).toContain(item.name);
    expect(section.querySelectorAll('li:not([data-passed])').length).toBe(7 - check.passedCount);
    expect(streamChat).not.toHaveBeenCalled();
  });
});
