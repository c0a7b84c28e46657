import { describe, expect, it } from 'vitest';
import { DEFAULT_DE_AI_SKILL_DOCUMENT } from '../../project/skills/default-de-ai-skill';
import { buildDeAiMessages, buildPolishMessages, cleanDeAiOutput, DE_AI_TASK_PREFIX, deAiSkillText, extractChapterBody, replaceSelection, withDeAiTaskPrefix } from './de-ai-text';

describe('cleanDeAiOutput', () => {
  it.each([
    ['style sentence twice', '先核对是否有风格文档，再按规则逐句处理正文。\n先核对工作区是否有风格文档,再按规则逐句处理正文。 \n\n他推开门。', '他推开门。'],
    ['sentence inside the text kept', '他推开门。先核对是否有风格文档，再按规则逐句处理正文。', '他推开门。先核对是否有风格文档，再按规则逐句处理正文。'],
    ['only the sentence', '先核对是否有风格文档，再按规则逐句处理正文。', ''],
    ['surrounding whitespace', '\n\n  雨停了。  \n', '雨停了。'],
  ])('%s', (_n, answer, expected) => {
    expect(cleanDeAiOutput(answer)).toBe(expected);
  });
});

describe('extractChapterBody', () => {
  it.each([
    ['front matter and title dropped', '---\nchapter_number: 3\n---\n# 第3章 雨夜\n\n\n\u3000\u3000雨下了一夜。\r\n\u3000\u3000他没睡。', '雨下了一夜。\n\u3000\u3000他没睡。'],
    ['one fenced block unwrapped', '```markdown\n第一段。\n\n第二段。\n```', '第一段。\n\n第二段。'],
    ['fence without language', '```\n正文\n```', '正文'],
    ['two fenced blocks kept', '```\na\n```\n中间\n```\nb\n```', '```\na\n```\n中间\n```\nb\n```'],
    ['no title', '只有正文。', '只有正文。'],
    ['empty', '# 标题\n\n', ''],
  ])('%s', (_n, input, expected) => {
    expect(extractChapterBody(input)).toBe(expected);
  });
});

describe('replaceSelection', () => {
  const body = '第一段。\n第二段，要改的句子。\n第三段。';
  const start = body.indexOf('要改的句子');
  const sel = { start, end: start + 5, text: '要改的句子', bodySnapshot: body };
  it.each([
    ['unchanged body', body, sel, { ok: true, body: '第一段。\n第二段，新句子。\n第三段。' }],
    ['body edited since the selection', body + '补一句。', sel, { ok: false, reason: 'changed' }],
    ['range no longer the selected text', body, { ...sel, start: 0, end: 5 }, { ok: false, reason: 'changed' }],
    ['blank selection', body, { ...sel, text: '   ' }, { ok: false, reason: 'empty' }],
  ])('%s', (_n, current, selection, expected) => {
    expect(replaceSelection(current, selection, '新句子')).toEqual(expected);
  });

  it.each([
    ['a selection over a paragraph end keeps the break', '\u3000\u3000第一段。\n\u3000\u3000第二段。', '\u3000\u3000第一段。\n', '润色段。', '润色段。\n\u3000\u3000第二段。'],
    ['a selection into the next indent keeps break and indent', '甲段。\n\u3000\u3000乙段。', '甲段。\n\u3000\u3000', '新甲段。', '新甲段。\n\u3000\u3000乙段。'],
    ['a selection from the previous paragraph end keeps the break before', '甲段。\n乙段。', '\n乙段。', '\n\n新乙段。', '甲段。\n新乙段。'],
    ['white space without a break is the model\'s to keep', '甲 乙', '甲 ', '丙', '丙乙'],
  ])('%s', (_n, body, text, replacement, expected) => {
    const start = body.indexOf(text);
    const r = replaceSelection(body, { start, end: start + text.length, text, bodySnapshot: body }, replacement);
    expect(r).toEqual({ ok: true, body: expected });
  });
});

describe('prompts', () => {
  it('sends the skill document as given, or the built-in document when it is empty', () => {
    expect(buildDeAiMessages('正文', '  # 我的规则\n少用总结句。 ')[0]).toEqual({ role: 'system', content: '# 我的规则\n少用总结句。' });
    expect(buildDeAiMessages('正文', '   ')[0].content).toBe(DEFAULT_DE_AI_SKILL_DOCUMENT);
    expect(deAiSkillText(null)).toBe(DEFAULT_DE_AI_SKILL_DOCUMENT);
    expect(buildDeAiMessages('正文', 'x')[1].content).toBe('请严格按照 KZ-QUAI skill 规则处理下面正文。\n\n输出仅返回改写后的正文，不要解释。\n\n正文如下：\n\n正文');
  });
  it('refuses blank texts', () => {
    expect(() => buildPolishMessages(' \n')).toThrow('润色内容为空，无法处理');
    expect(() => buildDeAiMessages('', 'x')).toThrow('去AI味内容为空，无法处理');
  });
  it('puts the task prefix before a chat message only when asked', () => {
    expect(withDeAiTaskPrefix('改这段', false)).toBe('改这段');
    expect(withDeAiTaskPrefix('改这段', true)).toBe(`${DE_AI_TASK_PREFIX}改这段`);
    expect(DE_AI_TASK_PREFIX.endsWith('\n\n任务内容：\n')).toBe(true);
  });
});
