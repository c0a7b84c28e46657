// What a chat turn shows the writer in its own words: the skills it used and the conversation's title.
import { describe, expect, it } from 'vitest';
import { BUILT_IN_WRITING_SKILLS } from '../../../project/skills/catalogue';
import { makeToken } from '../../../chat/reference-providers';
import { conversationTitle } from './conversation-title';
import { skillDisplayName, skillStageLine, turnSkillOf, type TurnSkill } from './select-skills';

const builtIn = (id: string) => turnSkillOf(BUILT_IN_WRITING_SKILLS.find((s) => s.id === id || s.name === id)!);

describe('the skills record of a turn', () => {
  it('names a built-in skill by its title and its stages and kinds in Chinese', () => {
    const skill = builtIn('long-form-drafting');
    expect(skillDisplayName(skill)).toBe('长篇正文写作');
    const line = skillStageLine(skill, 0);
    expect(line.startsWith('1. 长篇正文写作｜阶段：')).toBe(true);
    expect(line).not.toMatch(/[A-Za-z]/);
  });

  it.each([
    ['a title after the front matter', { name: 'x-skill', content: '---\r\nname: x-skill\r\n---\r\n# 夜戏节奏\r\n正文' }, '夜戏节奏'],
    ['no title: the name', { name: '我的技能', content: '只有正文' }, '我的技能'],
    ['a front matter only', { name: 'bare', content: '---\nname: bare\n---\n' }, 'bare'],
  ])('%s', (_n, skill, shown) => {
    expect(skillDisplayName(skill as Pick<TurnSkill, 'name' | 'content'>)).toBe(shown);
  });
});

describe('a conversation title', () => {
  const chip = makeToken('chapter', '第3章 密信', { path: '/p/wiki/chapters/第3章.md' });
  it.each([
    ['the gap an @ chip left', '参考  写下一章', [chip], '参考写下一章（@第3章 密信）'],
    ['an @ an input method let through', '根据 @ 续写', [chip], '根据续写（@第3章 密信）'],
    ['a chip with no text around it', '  ', [chip], '@第3章 密信'],
    ['plain text', '写第5章，林远夜探府衙', [], '写第5章，林远夜探府衙'],
    ['words of two scripts keep their space', '用 AI 润色 第2章', [], '用 AI 润色第2章'],
  ])('%s', (_n, text, refs, title) => {
    expect(conversationTitle(text, refs)).toBe(title);
  });

  it('is at most 50 characters', () => {
    expect(Array.from(conversationTitle('长'.repeat(80))).length).toBe(50);
  });
});
