import { describe, expect, it } from 'vitest';
import { setTransport } from '../../platform';
import { readFiles, type DirEntryInfo } from '../../project/fs';
import { FakeBridge } from '../../platform/test-support/fake-bridge';
import { collectExportWorks, orderNumberOf, parseExportBlock, type ExportFileService } from './gather';

const ROOT = '/books/夜航';
const project = { id: 'p1', name: '夜航', path: ROOT };

// The pages go through the wrapper's batched read, as in the program; the rest file by file.
function filesOf(tree: Record<string, string>): ExportFileService & { bridge: FakeBridge } {
  const bridge = new FakeBridge();
  setTransport(bridge);
  for (const [rel, text] of Object.entries(tree)) bridge.put(`${ROOT}/${rel}`, text);
  return {
    bridge,
    listDirectory: (path) => bridge.invoke<DirEntryInfo[]>('list_directory', { path, includeHidden: false }),
    readFile: (path) => bridge.invoke<string>('read_file', { path }),
    readFiles,
  };
}

const titles = (blocks: Array<{ title: string }>) => blocks.map((b) => b.title);

describe('parseExportBlock', () => {
  it.each([
    ['front-matter title wins and the heading goes', '---\ntitle: 序章\n---\n# 开端\n\n正文', '序章', ['正文']],
    ['"##" is no heading', '## 小节\n\n正文', '后备', ['## 小节', '正文']],
    ['the first level-one heading', '前言\n# 第一章\n\n甲\n乙\n\n\n丙', '第一章', ['前言', '甲\n乙', '丙']],
    ['CRLF and whitespace-only separators', '# 题\r\n\r\n一\r\n \t \r\n二\r\n\u3000\r\n三', '题', ['一', '二', '三']],
    ['blank front-matter title falls to the heading', '---\ntitle: "  "\n---\n# 真名\n甲', '真名', ['甲']],
    ['nothing but text takes the fallback', '只有正文', '后备', ['只有正文']],
    ['"#x" without a space is text', '#标签\n\n内容', '后备', ['#标签', '内容']],
  ])('%s', (_, text, title, paragraphs) => {
    expect(parseExportBlock(text, '后备')).toEqual({ title, paragraphs });
  });

  it.each([
    ['each line of a chapter is a paragraph and keeps its indent', '---\nchapter_number: 1\n---\n# 第1章 开端\n\n\u3000\u3000甲走进门。\n\u3000\u3000乙抬起头。\n', ['\u3000\u3000甲走进门。', '\u3000\u3000乙抬起头。']],
    ['blank lines between paragraphs and CRLF drop out, trailing space goes', '\u3000\u3000一 \r\n\r\n\u3000\u3000二\r\n', ['\u3000\u3000一', '\u3000\u3000二']],
  ])('%s', (_, text, paragraphs) => {
    expect(parseExportBlock(text, '后备', 'lines').paragraphs).toEqual(paragraphs);
  });
});

describe('orderNumberOf', () => {
  it.each([
    ['第2章', 2],
    ['第十章', 10],
    ['第十二章', 12],
    ['第二十三章', 23],
    ['第一百章', 100],
    ['第一百零五章', 105],
    ['第两百章', 200],
    ['第一千零一章', 1001],
    ['第三万章', 30000],
    ['第一〇五章', 105],
    ['第 7 节', 7],
    ['第三卷', 3],
    ['卷首 12 篇', 12],
    ['楔子', null],
  ])('%s → %s', (title, n) => {
    expect(orderNumberOf(title)).toBe(n);
  });
});

describe('chapters and outlines', () => {
  it("a chapter's lines are its paragraphs with their indent, an outline still splits at blank lines", async () => {
    const files = filesOf({
      'wiki/chapters/第1章-开端.md': '# 第1章 开端\n\u3000\u3000甲。\n\u3000\u3000乙。',
      'wiki/outlines/卷一.md': '# 卷一\n\n起\n承\n\n转',
    });
    const got = await collectExportWorks(project, files);
    expect(got.chapters[0].blocks[0].paragraphs).toEqual(['\u3000\u3000甲。', '\u3000\u3000乙。']);
    expect(got.outlines[0].blocks[0].paragraphs).toEqual(['起\n承', '转']);
  });

  it('orders by number across Chinese and Arabic numerals, front matter first, sub-folders before files', async () => {
    const files = filesOf({
      'wiki/chapters/第十章.md': '十',
      'wiki/chapters/第2章.md': '二',
      'wiki/chapters/第二十三章.md': '二三',
      'wiki/chapters/第一百零五章.md': '一〇五',
      'wiki/chapters/第一百章.md': '一百',
      'wiki/chapters/尾声.md': '尾',
      'wiki/chapters/开篇.md': '---\nchapter_number: 1\n---\n开篇',
      'wiki/chapters/2/a.md': '# 二卷甲\n内容',
      'wiki/chapters/10/b.md': '# 十卷乙\n内容',
      'wiki/chapters/10.md': '# 十号\n内容',
      'wiki/chapters/notes.txt': '不是章节',
    });
    const got = await collectExportWorks(project, files);
    expect(got.chapters).toHaveLength(1);
    expect(got.chapters[0].title).toBe('夜航-章节');
    expect(titles(got.chapters[0].blocks)).toEqual([
      '十卷乙',
      '二卷甲',
      '开篇',
      '第2章',
      '第十章',
      '十号',
      '第二十三章',
      '第一百章',
      '第一百零五章',
      '尾声',
    ]);
  });

  it('reads the pages in batches, leaving out only a page that cannot be read', async () => {
    const tree: Record<string, string> = {};
    for (let i = 1; i <= 450; i += 1) tree[`wiki/chapters/第${i}章.md`] = `第${i}章的正文`;
    const files = filesOf(tree);
    files.bridge.failWhen('read_file', (a) => (String(a.path).endsWith('/第7章.md') ? 'Failed to read file: locked' : null));
    const got = await collectExportWorks(project, files);
    const blocks = got.chapters[0].blocks;
    expect(blocks).toHaveLength(449);
    expect(titles(blocks.slice(5, 8))).toEqual(['第6章', '第8章', '第9章']);
    expect(blocks[448]).toEqual({ title: '第450章', paragraphs: ['第450章的正文'] });
    expect(files.bridge.commands('read_files').map((c) => (c.args.paths as string[]).length)).toEqual([400, 50]);
    expect(files.bridge.commands('read_file').filter((c) => String(c.args.path).includes('/chapters/'))).toEqual([]);
  });

  it('equal numbers go by title, then by file name; hyphens of a file name become spaces', async () => {
    const files = filesOf({
      'wiki/outlines/b-3.md': '# 乙 3\n.',
      'wiki/outlines/a-3.md': '# 甲 3\n.',
      'wiki/outlines/z-3.md': '# 甲 3\n.',
      'wiki/outlines/dark-night.md': '没有标题',
    });
    const got = await collectExportWorks(project, files);
    expect(got.outlines[0].title).toBe('夜航-大纲');
    const blocks = got.outlines[0].blocks;
    expect(titles(blocks)).toEqual(['甲 3', '甲 3', '乙 3', 'dark night']);
  });

  it('a project without pages has no chapter work and the other categories still come', async () => {
    const files = filesOf({ '.kavi/character-aura.json': JSON.stringify({ customAuras: [{ name: '师父', notes: '严厉' }] }) });
    const got = await collectExportWorks(project, files);
    expect(got.chapters).toEqual([]);
    expect(got['soul-works'].map((w) => w.title)).toEqual(['师父']);
  });
});

describe('books, simulations and soul works', () => {
  it('a book whose source cannot be read falls back to its chapters folder, sorted by name', async () => {
    const files = filesOf({
      'book-analysis/library.json': JSON.stringify({
        version: 1,
        entries: [
          { bookId: 'b2', title: '', sourcePath: '/nowhere.md' },
          { bookId: 'b1', title: '乙书', sourcePath: `${ROOT}/src/b1.md` },
          { bookId: 'b3', title: '丙书', sourcePath: '/nowhere.md' },
        ],
      }),
      'src/b1.md': '原文第一段\n\n第二段',
      'book-analysis/b2/chapters/10.md': '# 十\n.',
      'book-analysis/b2/chapters/2.md': '# 二\n.',
      'book-analysis/b2/chapters/sub/1.md': '一',
    });
    const got = (await collectExportWorks(project, files))['book-analysis'];
    expect(got.map((w) => [w.title, titles(w.blocks)])).toEqual([
      ['乙书', ['正文']],
      ['b2', ['1', '二', '十']],
    ]);
  });

  it('a JSON result hides the Markdown of the same name; dated results come first, later before earlier', async () => {
    const files = filesOf({
      '.kavi/simulations/frameworks/fw.md': '# 宫变推演\n设定',
      '.kavi/simulations/results/fw/result-1.json': JSON.stringify({
        report: { recommendation: '分支甲', branches: [{ a: 1 }], createdAt: '2024-01-01' },
        draft: { chapters: [{ title: ' 一 ', content: ' 内容 ' }, { content: '无题' }] },
        timelineEvents: [],
        rumors: ['谣'],
      }),
      '.kavi/simulations/results/fw/result-1.md': '# 不应出现',
      '.kavi/simulations/results/fw/result-2.md': '- 生成时间：2024-05-01\n\n正文',
      '.kavi/simulations/results/fw/result-3.md': '没有日期',
      '.kavi/simulations/results/fw/broken.json': '{',
    });
    const [w] = (await collectExportWorks(project, files))['story-simulation'];
    expect(w.title).toBe('宫变推演');
    expect(titles(w.blocks)).toEqual(['宫变推演', 'result-2', '推演结果1', 'result-3']);
    expect(w.blocks[2].paragraphs).toEqual(['推荐：分支甲', '剧情分支：\n{\n  "a": 1\n}', '一\n内容', '未命名章节\n无题', '传闻：\n[\n  "谣"\n]']);
  });

  it('an unnamed soul is numbered among kept elements; an all-blank one is dropped; fields keep their order', async () => {
    const files = filesOf({
      '.kavi/character-aura.json': JSON.stringify({
        customAuras: [null, [1], { name: ' ', corpus: ' 语料文本 ', sourceNote: '出处' }, { name: '空', notes: '  ' }, { name: '阿青', boundaries: '不越界' }],
      }),
    });
    const got = (await collectExportWorks(project, files))['soul-works'];
    expect(got.map((w) => [w.title, w.blocks])).toEqual([
      ['阿青', [{ title: '边界', paragraphs: ['不越界'] }]],
      ['未命名灵魂作品1', [{ title: '来源说明', paragraphs: ['出处'] }, { title: '语料', paragraphs: ['语料文本'] }]],
    ]);
  });

  it('broken files leave their category empty without touching the others', async () => {
    const files = filesOf({
      'book-analysis/library.json': '不是 JSON',
      '.kavi/character-aura.json': '{"customAuras": 3}',
      'wiki/chapters/a.md': '甲',
    });
    const got = await collectExportWorks(project, files);
    expect(got['book-analysis']).toEqual([]);
    expect(got['soul-works']).toEqual([]);
    expect(got['story-simulation']).toEqual([]);
    expect(got.chapters).toHaveLength(1);
    expect(files.bridge.commands().every((c) => ['list_directory', 'read_file', 'read_files'].includes(c.command))).toBe(true);
  });
});
