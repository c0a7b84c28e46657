import { describe, expect, it } from 'vitest';
import { buildChatSystemPrompt } from './protocols';

describe('buildChatSystemPrompt', () => {
  it.each([
    [true, '你是专业澜笺AI写作。请通过可用工具读取项目资料、章节、记忆、大纲、推演结果和历史对话，再完成用户要求。'],
    [false, '你是专业资料库问答助手。请通过可用工具读取项目资料、记忆、大纲、推演结果和历史对话，再回答用户问题。'],
  ])('novel mode %s opens with the role line naming the program', (novelMode, first) => {
    const prompt = buildChatSystemPrompt({ novelMode, planPhase: false, planExecuteEnabled: false });
    expect(prompt.split('\n')[0]).toBe(first);
    expect(prompt).not.toMatch(/ruvuvu/i);
  });
});
