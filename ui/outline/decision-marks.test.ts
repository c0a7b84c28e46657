import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeFiles } from '../project/test-support/fake-files';
import { useWikiStore } from '../project/wiki-store';
import { decisionOf, storeDecisionMark } from './decision-marks';
import { flushOutlineChatSaves, outlineStoreEnvironment, useOutlineChatStore } from './outline-chat-store';

const store = () => useOutlineChatStore.getState();

beforeEach(() => {
  vi.useFakeTimers();
  const bridge = installFakeFiles();
  bridge.mkdirs('/novel');
  outlineStoreEnvironment.pruneSnapshots = async () => {};
  useWikiStore.setState({ project: { id: 'p', name: '灯塔', path: '/novel' } });
  store().reset();
});

afterEach(() => {
  store().reset();
  useWikiStore.setState({ project: null });
  vi.useRealTimers();
});

describe('decision marks', () => {
  it('survive a save and a reload, so the decided card stays disabled', async () => {
    await store().loadFromDisk();
    const id = store().createConversation();
    store().addMessage(id, { id: 'm1', role: 'assistant', content: '计划' });
    storeDecisionMark(id, 'm1', 'outlinePlanDecision', 'answered');
    await vi.advanceTimersByTimeAsync(600);
    await flushOutlineChatSaves();
    store().reset();
    await store().loadFromDisk();
    const message = store().conversations.find((c) => c.id === id)!.messages[0];
    expect(decisionOf(message, 'outlinePlanDecision')).toBe('answered');
    expect(decisionOf(message, 'outlineDiscussDecision')).toBeNull();
  });

  it('read an unknown stored value as undecided', () => {
    expect(decisionOf({ id: 'x', role: 'assistant', content: '', outlinePlanDecision: 'maybe' }, 'outlinePlanDecision')).toBeNull();
  });
});
