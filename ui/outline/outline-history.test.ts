import { describe, expect, it } from 'vitest';
import { conversationHistory, exportOutlineConversations, isInternalOutlineMessage, isOutlineGenerationIntent, messageModelText, splitForRegeneration } from './outline-history';
import type { OutlineMessage } from './outline-chat-types';

const m = (role: 'user' | 'assistant', content: string, extra: Partial<OutlineMessage> = {}): OutlineMessage => ({ id: content, role, content, ...extra });
const request = { version: 1 as const, summary: 's', details: [], modelContent: '向导请求正文' };

describe('model history', () => {
  it('sends the model text of each finished, non-empty message', () => {
    expect(messageModelText(m('user', '显示', { modelContent: ' ', novelGenerationRequest: request }))).toBe('向导请求正文');
    expect(messageModelText(m('user', '显示', { modelContent: '发给模型' }))).toBe('发给模型');
    expect(
      conversationHistory([m('user', '问'), m('assistant', '  '), m('assistant', '答', { reasoning_content: '想' }), m('assistant', '进行中', { isAgentRunning: true })]),
    ).toEqual([{ role: 'user', content: '问' }, { role: 'assistant', content: '答', reasoning_content: '想' }]);
    expect(exportOutlineConversations([{ id: 'c', title: 't', createdAt: 1, updatedAt: 1, messages: [m('user', '问')] }])).toEqual([{ id: 'c', title: 't', messages: [{ role: 'user', content: '问' }] }]);
  });

  it.each([
    [m('user', '随便', { visibility: 'internal' }), true],
    [m('user', '✓ 意图明确（卷纲），开始生成'), true],
    [m('user', '请按「AI大纲生成工作流」生成「卷纲」。\n## PRD 3.1 主流程要求\n禁止再次输出 intent_clarity 标记'), true],
    [m('user', '请按「AI大纲生成工作流」生成「卷纲」。'), false],
    [m('assistant', '✓ 意图明确（卷纲），开始生成'), false],
  ])('internal message %#', (message, yes) => expect(isInternalOutlineMessage(message)).toBe(yes));

  it.each([
    ['生成 人物 小传', false, true],
    ['帮我设计世界观', false, true],
    ['继续完善伏笔', false, false],
    ['继续完善伏笔', true, true],
    ['生成一段对话', false, false],
    ['生成章节细纲', false, true],
    ['生成第1-10章章纲', false, true],
    ['继续细化卷纲', true, true],
    ['', true, false],
  ])('generation intent %s (context %s)', (text, generationContext, yes) => expect(isOutlineGenerationIntent(text, { generationContext })).toBe(yes));

  it('splits a conversation for regeneration', () => {
    const messages = [m('user', '你好'), m('assistant', '你好'), m('user', '显示', { novelGenerationRequest: request }), m('assistant', '旧答案'), m('assistant', '', { isAgentRunning: true })];
    expect(splitForRegeneration(messages)).toEqual({ request: '向导请求正文', structuredGeneration: true, history: [messages[0], messages[1], messages[3]] });
    expect(splitForRegeneration([m('user', '聊聊人物')]).structuredGeneration).toBe(false);
    expect(splitForRegeneration([m('assistant', '只有回答')])).toEqual({ request: '请基于已有大纲重新生成。', structuredGeneration: true, history: [m('assistant', '只有回答')] });
  });
});
