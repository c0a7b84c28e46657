import { describe, expect, it } from 'vitest';
import {
  findMentionedSkills,
  findSkillByRef,
  matchTaskRouteInText,
  resolveSkillNames,
  routeDraftingSkillNames,
  routeOutlineSkillNames,
} from './task-routes';

describe('routing a task text', () => {
  it.each([
    ['帮我写第三卷的卷纲', 'volume_outline'],
    ['根据总纲写卷纲', 'master_outline'],
    ['设计一下人物设定和势力设定', 'character_design'],
    ['【章纲】', 'chapter_outline'],
    ['先做大纲质量检查，再看卷纲', 'outline_quality'],
    ['组织势力设定', 'faction_setting'],
    ['  ', undefined],
  ])('%s → %s', (text, task) => {
    expect(matchTaskRouteInText(text)?.task).toBe(task);
  });

  it.each([
    ['帮我写第三卷的卷纲', ['juangangzhedieshu', 'story-goal-ladder', 'outline-master-builder', 'outline-final-assembler']],
    ['根据总纲写卷纲', ['outline-master-builder', 'outline-final-assembler']],
    ['续写章节', []],
    ['正文去AI味', ['anti-ai-polish']],
    ['', []],
  ])('outline names of %s', (text, names) => {
    expect(routeOutlineSkillNames(text)).toEqual(names);
  });

  it.each([
    ['write_chapter', '知乎短篇，打斗要狠，最终去AI味', ['short-form-drafting', 'combat-action', 'anti-ai-polish']],
    ['continue_chapter', '一段对白，加点交火', ['long-form-drafting', 'combat-action', 'dialogue-emotion']],
    ['rewrite_chapter', '降低AI感', ['long-form-drafting', 'anti-ai-polish']],
    ['polish_chapter', '', ['long-form-drafting']],
    ['review_chapter', '知乎短篇', []],
  ])('drafting names for %s with %s', (intent, text, names) => {
    expect(routeDraftingSkillNames(intent, text)).toEqual(names);
  });
});

describe('finding skills', () => {
  const skills = [
    { id: 's1', name: 'zhanggangjiegouhua' },
    { id: 's2', name: '章节承接' },
    { id: 's3', name: '伏笔' },
    { id: 'a1', name: 'a' },
    { id: 'a2', name: 'a' },
  ];

  it.each([
    [{ name: '章纲' }, 's1'],
    [{ name: '章纲完善版' }, undefined],
    [{ name: '章节' }, undefined],
    [{ id: 'nope', name: '章节承接' }, undefined],
    [{ id: ' s3 ' }, 's3'],
    [{ name: ' 章节承接 ' }, 's2'],
    [{}, undefined],
  ])('findSkillByRef %j → %s', (ref, id) => {
    expect(findSkillByRef(skills, ref)?.id).toBe(id);
  });

  it('mentions need four characters; references and mentions give a skill once', () => {
    expect(findMentionedSkills(skills, '按【章节承接】来写').map((s) => s.id)).toEqual(['s2']);
    expect(findMentionedSkills(skills, '注意伏笔')).toEqual([]);
    expect(findMentionedSkills(skills, '按伏笔和章节承接', [{ skillId: 's3' }, { skillId: 's3' }, { title: '章节承接' }]).map((s) => s.id)).toEqual(['s3', 's2']);
  });

  it('matches a name changed in place by its new text, not the one it was first matched by', () => {
    const kept = [{ id: 'k1', name: '雨夜笔法' }];
    expect(findMentionedSkills(kept, '用雨夜笔法写').map((s) => s.id)).toEqual(['k1']);
    kept[0].name = '晨光笔法';
    expect(findMentionedSkills(kept, '用雨夜笔法写')).toEqual([]);
    expect(findMentionedSkills(kept, '用晨光笔法写').map((s) => s.id)).toEqual(['k1']);
    kept[0].name = '短句';
    expect(findMentionedSkills(kept, '用短句写')).toEqual([]);
  });

  it('resolves names once each, the later of two equal names winning', () => {
    expect(resolveSkillNames(skills, ['a', 'a', 'b'])).toEqual({ skills: [{ id: 'a2', name: 'a' }], missingNames: ['b'] });
  });
});
