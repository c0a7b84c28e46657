import { describe, expect, it } from 'vitest';
import { buildSaveRequestFromText, classifyOutlineContent, cleanOutlineText, looksLikeSaveableOutline, outlineTitle } from './outline-text';

const NOW = new Date(2026, 2, 5, 10, 0, 0);

describe('cleanOutlineText', () => {
  it('drops the preamble and protocol blocks, unescapes, promotes headings and bolds key-value lines', () => {
    const reply = [
      '好的，下面是大纲：',
      '一、不算开头',
      '故事背景',
      '一、主线',
      '\\# 转义的标题',
      '主要人物',
      '林风',
      '年龄：17岁',
      '身份:外门弟子',
      '- 已是列表：不动',
      '这是\\*强调\\*的一句话。',
      '<!-- intent_clarity -->{"clarity":"clear"}<!-- /intent_clarity -->',
    ].join('\n');
    expect(cleanOutlineText(reply)).toBe(
      ['## 故事背景', '# 一、主线', '# 转义的标题', '## 主要人物', '### 林风', '- **年龄：**17岁', '- **身份：**外门弟子', '- 已是列表：不动', '这是*强调*的一句话。'].join('\n'),
    );
  });
});

describe('looksLikeSaveableOutline', () => {
  const events = '本章目标：立住主角。\n核心事件：他被逐出宗门。\n';
  it.each([
    ['a titled chapter outline', `# 第一卷章纲\n\n${'内容'.repeat(40)}`, true],
    ['a titled text too short', '# 章纲\n\n短', false],
    ['a titled text of another kind', `# 随笔\n\n${'内容'.repeat(40)}`, false],
    ['a role heading', `# 人物\n\n## 角色-林风\n${'内容'.repeat(40)}`, true],
    ['untitled chapter plan', `第3章 出山\n${events}${'补'.repeat(200)}`, true],
    ['events without a chapter number', `${events}${'补'.repeat(200)}`, false],
  ])('%s', (_n, text, expected) => {
    expect(looksLikeSaveableOutline(text)).toBe(expected);
  });
});

describe('titles', () => {
  it.each([
    ['its own first heading', '前言\n# 青云志: 上篇\n正文', '青云志 上篇'],
    ['a chapter', '第12章：雨夜\n本章目标：逃', '第12章 雨夜'],
    ['a volume', '第三卷\n卷纲内容', '第三卷'],
    ['a character by its name field', '人物小传\n- **姓名：**林风\n性格：冷', '林风'],
    ['a character by a role line', '人物设定：\n男主 林风\n性格：冷', '男主 林风'],
    ['a book name field', '作品名：《长夜》\n正文', '《长夜》'],
    ['a second-level heading that is not generic', '开篇\n## 大纲\n## 长夜行', '长夜行'],
    ['the fallback with the kind label', '伏笔：玉佩，\n回收：第十章，', 'AI大纲-伏笔-2026-03-05'],
    ['cut to 24 characters', `# ${'长'.repeat(40)}`, '长'.repeat(24)],
  ])('%s', (_n, content, expected) => {
    expect(outlineTitle(content, NOW)).toBe(expected);
  });
});

describe('classifyOutlineContent', () => {
  it.each([
    ['explicit type wins', { title: '第1章', content: 'x', explicitType: 'setting' as const }, 'setting', '设定', '第1章.md'],
    ['skills', { title: '甲', content: 'x', referencedSkills: ['RovizUze/JueseSkill/a'] }, 'character', '人物小传', '角色-甲.md'],
    ['chapter title gets the padded name', { title: '第12章 雨夜', content: '本章目标' }, 'chapter-outline', '章纲', '章纲-第012章-雨夜.md'],
    ['volume markers only', { title: '第二卷 风起', content: '内容' }, 'volume-outline', '卷纲', '第二卷风起.md'],
    ['both markers, 章纲 wins', { title: '第1卷章纲', content: '第3章' }, 'chapter-outline', '章纲', '章纲-第003章.md'],
    ['source hint', { title: '林风', content: '冷', sourceHint: '生成人物小传' }, 'character', '人物小传', '角色-林风.md'],
    ['text: organizations', { title: '天剑宗', content: '门派势力分布' }, 'organization', '组织', '天剑宗.md'],
    ['text: nothing special', { title: '长夜', content: '一个故事' }, 'outline', '大纲', '长夜.md'],
    ['unsafe title characters', { title: '# a/b:c?', content: '一个故事' }, 'outline', '大纲', 'a-b-c.md'],
  ])('%s', (_n, input, fileType, targetFolder, fileName) => {
    expect(classifyOutlineContent(input)).toEqual({ fileType, targetFolder, fileName });
  });
});

describe('buildSaveRequestFromText', () => {
  it('makes a create request titled by its file name, with the body\'s own heading replaced', () => {
    const built = buildSaveRequestFromText({
      content: '---\ntitle: x\n---\n# 第12章 雨夜\n\n本章目标：逃出城\n核心事件：城门失火',
      sourceIntent: '手动保存 AI 大纲结果',
      now: NOW,
    });
    expect(built?.request).toEqual({
      targetFolder: '章纲',
      fileName: '章纲-第012章-雨夜.md',
      fileType: 'chapter-outline',
      writeMode: 'create',
      referencedSkills: [],
      sourceIntent: '手动保存 AI 大纲结果',
      content: '# 章纲-第012章-雨夜\n\n- **本章目标：**逃出城\n- **核心事件：**城门失火',
    });
  });

  it('gives nothing for an empty reply and the refusal for a chapter without chapter content', () => {
    expect(buildSaveRequestFromText({ content: '<!-- next_step -->{}<!-- /next_step -->', sourceIntent: 'x' })).toBeNull();
    const built = buildSaveRequestFromText({ content: '# 第2章 夜\n\n他睡了。', sourceIntent: 'x', now: NOW });
    expect(built?.request).toBeNull();
    expect(built?.error).toContain('内容不像章纲');
  });
});
