import { describe, expect, it } from 'vitest';
import { filterOutlineGeneratedContent, isFailedReply } from './reply-text';

const THINKING = 'Let me think about the structure of this outline. I need to plan the chapters first.\n\nI should consider the pacing.';

describe('filterOutlineGeneratedContent', () => {
  it.each([
    ['', { content: '', reasoningOnly: false }],
    [`  # 总纲\n\n主线  `, { content: '# 总纲\n\n主线', reasoningOnly: false }],
    [THINKING, { content: '', reasoningOnly: true }],
    [`${THINKING}\n\n# 总纲\n\n主线`, { content: '# 总纲\n\n主线', reasoningOnly: false }],
  ])('%j', (text, expected) => {
    expect(filterOutlineGeneratedContent(text)).toEqual(expected);
  });
});

describe('a failed reply', () => {
  it.each([
    ['生成失败：模型服务暂时不可用', true],
    ['# 总纲\n\n---\n\n⚠️ 生成中断：网络', false],
    ['# 总纲\n\n生成失败：这是正文里的一句', false],
  ])('a reply that is only its failure offers nothing to save: %j', (content, failed) => {
    expect(isFailedReply(content)).toBe(failed);
  });
});
