import { describe, expect, it } from 'vitest';
import { chineseNumeralValue, intentInstructionBlock, outlineLocatingProtocol, routeTask, splitOutlineProtocol, stripOutlineProtocol } from './route-task';

describe('routeTask', () => {
  it.each([
    ['写第5章', 'write_chapter', 1, 5],
    ['写第二章', 'write_chapter', 1, 2],
    ['继续写下一章', 'continue_chapter', 1, undefined],
    ['润色一下第十二章', 'polish_chapter', 14.4 / 16, 12],
    ['3章', 'general_chat', 0.5, undefined],
    ['你好', 'general_chat', 0.5, undefined],
    ['写个开头', 'write_chapter', 1, 1],
    ['改写并润色', 'rewrite_chapter', 5.4 / 16, undefined],
    ['', 'general_chat', 1, undefined],
    ['查一下第二十章里谁出场了', 'character_query', 7 / 16, 20],
  ])('%s → %s', (text, intent, confidence, chapter) => {
    const route = routeTask(text);
    expect(route.intent).toBe(intent);
    expect(route.confidence).toBeCloseTo(confidence, 5);
    expect(route.chapterNumber).toBe(chapter);
    expect(route.extractedParams?.chapterNumber).toBe(chapter === undefined ? undefined : String(chapter));
  });

  it('scores 写第5章 as a pattern and a keyword and sees no opening request above chapter 3', () => {
    const route = routeTask('写第5章');
    expect(route).toMatchObject({ intent: 'write_chapter', confidence: 1, chapterNumber: 5, modifyFamily: false });
    expect(routeTask('润色第3章').modifyFamily).toBe(true);
  });
});

describe('chineseNumeralValue', () => {
  it.each([
    ['十二', 12],
    ['二十', 20],
    ['一百零五', 105],
    ['一二', 12],
    ['二〇二', 202],
    ['两百', 200],
    ['十', 10],
    ['三x', null],
    ['', null],
  ])('%s → %s', (text, n) => expect(chineseNumeralValue(text)).toBe(n));
});

describe('route texts', () => {
  it('names the target chapter and the outline step only for writing intents with a chapter', () => {
    expect(intentInstructionBlock(routeTask('写第3章'))).toContain('本次写作目标：第 3 章。');
    expect(intentInstructionBlock(routeTask('审稿这一章'))).not.toContain('本次写作目标');
    expect(intentInstructionBlock(routeTask('你好'))).toBe('');
    expect(intentInstructionBlock({ intent: 'write_chapter', confidence: 0.625, modifyFamily: false })).toContain('意图：章节生成（置信度 63%）');
  });

  it('moves exactly the protocol of the chapter out of the rules and strips it up to the next heading', () => {
    const rules = `甲\n\n${outlineLocatingProtocol(4)}\n\n\n乙`;
    expect(splitOutlineProtocol(rules, 4)).toEqual({ stableRules: '甲\n\n乙', dynamicRules: outlineLocatingProtocol(4) });
    expect(splitOutlineProtocol(rules, 5)).toEqual({ stableRules: rules, dynamicRules: '' });
    expect(stripOutlineProtocol(`甲\n\n${outlineLocatingProtocol()}\n## 下一节\n丙`)).toBe('甲\n## 下一节\n丙');
  });
});
