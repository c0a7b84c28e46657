import { describe, expect, it } from 'vitest';
import { describeSaveRequestErrors, parseOutlineSaveRequests, replyDisplayText } from './save-requests';

const fence = (obj: unknown, tag = 'json') => `\`\`\`${tag}\n${JSON.stringify(obj, null, 2)}\n\`\`\``;
const req = (over: Record<string, unknown> = {}) => ({
  targetFolder: '大纲',
  fileName: '总纲.md',
  fileType: 'outline',
  writeMode: 'create',
  referencedSkills: ['DagangSkill/x', 3],
  sourceIntent: ' 生成总纲 ',
  content: '# 总纲\n\n正文',
  ...over,
});

describe('parseOutlineSaveRequests: checking', () => {
  it.each([
    ['aliases: 人物 + overwrite', { fileType: '人物', writeMode: 'OverWrite' }, { fileType: 'character', writeMode: 'create' }],
    ['override means replace', { writeMode: 'override' }, { writeMode: 'replace' }],
    ['势力 is an organization', { fileType: '势力' }, { fileType: 'organization' }],
    ['absolute folder reduced after wiki/outlines/', { targetFolder: 'C:\\novel\\Wiki\\Outlines\\章纲' }, { targetFolder: '章纲' }],
    ['absolute folder elsewhere keeps its last segment', { targetFolder: '/home/me/设定/' }, { targetFolder: '设定' }],
  ])('%s', (_name, over, expected) => {
    const { requests, errors } = parseOutlineSaveRequests(fence({ outlineSaveRequest: req(over) }));
    expect(errors).toEqual([]);
    expect(requests).toHaveLength(1);
    expect(requests[0]).toMatchObject(expected);
    expect(requests[0].referencedSkills).toEqual(['DagangSkill/x']);
    expect(requests[0].sourceIntent).toBe('生成总纲');
  });

  it.each([
    ['".." in the folder', { targetFolder: '大纲/../../etc' }, '目标文件夹不能包含上级目录。'],
    ['"/" in the file name', { fileName: 'a/b.md' }, '文件名不能包含路径分隔符。'],
    ['absolute file name', { fileName: '/tmp/x.md' }, '文件名不能使用绝对路径。'],
    ['not Markdown', { fileName: '总纲.txt' }, '文件名必须是 Markdown 文件。'],
    ['unknown type', { fileType: 'poem' }, '不支持的大纲文件类型：poem。'],
    ['unknown mode', { writeMode: 'merge' }, '不支持的写入模式：merge。'],
    ['missing name', { fileName: '' }, '第 1 个保存请求缺少 fileName。'],
    [
      'reasoning-only content',
      { content: 'Let me think about the structure of this outline. I need to plan the chapters first.\n\nI should consider the pacing.' },
      '第 1 个保存请求的 content 仅包含模型思考过程。',
    ],
  ])('refuses %s', (_name, over, error) => {
    const { requests, errors } = parseOutlineSaveRequests(fence({ outlineSaveRequest: req(over) }));
    expect(requests).toEqual([]);
    expect(errors).toContain(error);
  });

  it('numbers requests within their block and refuses non-objects', () => {
    const { requests, errors } = parseOutlineSaveRequests(fence({ outlineSaveRequests: [req(), 'x', req({ writeMode: '' })] }));
    expect(requests).toHaveLength(1);
    expect(errors).toEqual(['第 2 个保存请求必须是对象。', '第 3 个保存请求缺少 writeMode。']);
  });

  it('finds the block in an unclosed fence, as bare JSON, and only once when it shows twice', () => {
    const block = JSON.stringify({ outlineSaveRequest: req() });
    for (const reply of [`正文\n\n\`\`\`json\n${block}`, block, `# 总纲\n\n正文\n\n${block}`, `${fence(JSON.parse(block))}\n\n尾巴`]) {
      expect(parseOutlineSaveRequests(reply).requests).toHaveLength(1);
    }
  });

  it('keeps braces inside strings and ignores other fences', () => {
    const reply = `\`\`\`ts\nconst a = {};\n\`\`\`\n${fence({ outlineSaveRequest: req({ content: '# 总纲\n\n{不是结尾} "引号"' }) })}`;
    expect(parseOutlineSaveRequests(reply).requests[0].content).toBe('# 总纲\n\n{不是结尾} "引号"');
  });
});

describe('parseOutlineSaveRequests: filling content', () => {
  it('gives one empty request the whole display text', () => {
    const reply = `# 总纲\n\n主线\n\n\`\`\`markdown\n## 补充\n\`\`\`\n\n${fence({ outlineSaveRequest: req({ content: '' }) })}`;
    const { requests } = parseOutlineSaveRequests(reply);
    expect(requests[0].content).toBe('# 总纲\n\n主线\n\n## 补充');
  });

  it('gives each of two empty requests its own "# " section', () => {
    const reply = `# 甲卷\n甲的内容\n\n# 乙卷\n乙的内容\n\n${fence({
      outlineSaveRequests: [req({ fileName: '甲.md', content: '' }), req({ fileName: '乙.md', content: '' })],
    })}`;
    const { requests, errors } = parseOutlineSaveRequests(reply);
    expect(errors).toEqual([]);
    expect(requests.map((r) => r.content)).toEqual(['# 甲卷\n甲的内容', '# 乙卷\n乙的内容']);
  });

  it('refuses requests it cannot fill, and chapter outlines without chapter content', () => {
    const two = `只有一段\n\n${fence({ outlineSaveRequests: [req({ content: '' }), req({ fileName: 'b.md', content: '' })] })}`;
    expect(parseOutlineSaveRequests(two).errors).toEqual([
      '第 1 个保存请求缺少 content，且无法从正文中提取。',
      '第 2 个保存请求缺少 content，且无法从正文中提取。',
    ]);
    const chapter = fence({ outlineSaveRequest: req({ fileType: 'chapter-outline', fileName: '第1章.md', content: '# 第1章\n\n他走了。' }) });
    expect(parseOutlineSaveRequests(chapter).errors).toEqual(['第 1 个保存请求「第1章.md」内容不像章纲（缺少本章目标/核心事件等），已拒绝写入。']);
    const good = fence({ outlineSaveRequest: req({ fileType: 'chapter-outline', fileName: '章纲-第001章.md', content: '## 本章目标\n立住主角' }) });
    expect(parseOutlineSaveRequests(good).requests).toHaveLength(1);
  });

  it('gives a volume outline the reply\'s html fence', () => {
    const reply = `\`\`\`html\n<html>卷</html>\n\`\`\`\n${fence({ outlineSaveRequest: req({ fileType: 'volume-outline' }) })}`;
    expect(parseOutlineSaveRequests(reply).requests[0].htmlContent).toBe('<html>卷</html>');
  });
});

describe('replyDisplayText', () => {
  it('drops json, html and save fences, unwraps markdown and bare fences, keeps other languages', () => {
    const reply = [
      '正文',
      '```json\n{"a":1}\n```',
      '```html\n<p>x</p>\n```',
      '```md\n## 细节\n```',
      '```\n纯文本\n```',
      '```\n{"outlineSaveRequest":{}}\n```',
      '```python\nprint(1)\n```',
      '<!-- next_step -->{"recommendations":[]}<!-- /next_step -->',
    ].join('\n\n');
    expect(replyDisplayText(reply)).toBe('正文\n\n## 细节\n\n纯文本\n\n```python\nprint(1)\n```');
  });
});

describe('describeSaveRequestErrors', () => {
  it('summarises unique errors, four at most', () => {
    expect(describeSaveRequestErrors([])).toBe('');
    const text = describeSaveRequestErrors(['a', 'b', 'a', 'c', 'd', 'e', 'f']);
    expect(text).toBe(
      '保存请求解析失败：a；b；c；d；另有 2 项未列出。请让 AI 重新输出 outlineSaveRequest，必须包含 targetFolder、fileName、fileType、writeMode、referencedSkills、sourceIntent、content。当前内容不会写入文件。',
    );
  });
});
