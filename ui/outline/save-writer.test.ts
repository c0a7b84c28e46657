import { describe, expect, it } from 'vitest';
import type { OutlineSaveRequest } from './save-requests';
import {
  EMPTY_NAME_ERROR,
  NAME_SEPARATOR_ERROR,
  OUTSIDE_OUTLINES_ERROR,
  PARENT_FOLDER_ERROR,
  plannedReplacements,
  writeOutlineSaveRequests,
  type WriteOutlineInput,
} from './save-writer';
import { utf8Length } from '../project/safe-paths';
import { normalizeOutlineBody } from '../project/outline-body';

const ROOT = '/p/wiki/outlines';
const AT = new Date(Date.UTC(2026, 11, 18, 13, 44, 5));

function memoryFs(initial: Record<string, string> = {}) {
  const files = new Map(Object.entries(initial));
  const atomicWrites: string[] = [];
  /** Symbolic links: link path → where it points. */
  const links = new Map<string, string>();
  const ops = {
    realPath: async (p: string) => {
      for (const [link, to] of links) if (p === link || p.startsWith(`${link}/`)) return to + p.slice(link.length);
      return p;
    },
    createFolder: async () => {},
    fileExists: async (p: string) => files.has(p),
    readFile: async (p: string) => {
      const t = files.get(p);
      if (t === undefined) throw new Error('not found');
      return t;
    },
    writeFile: async (p: string, t: string) => {
      files.set(p, t);
    },
    writeFileAtomic: async (p: string, t: string) => {
      atomicWrites.push(p);
      files.set(p, t);
    },
  };
  return { files, atomicWrites, links, ops };
}

const request = (over: Partial<OutlineSaveRequest> = {}): OutlineSaveRequest => ({
  targetFolder: '大纲',
  fileName: '总纲.md',
  fileType: 'outline',
  writeMode: 'create',
  referencedSkills: [],
  sourceIntent: '',
  content: '# 总纲\n\n新的',
  ...over,
});

function run(fs: ReturnType<typeof memoryFs>, requests: OutlineSaveRequest[], extra: Partial<WriteOutlineInput> = {}) {
  return writeOutlineSaveRequests({ outlineRoot: `${ROOT}/`, confirmed: true, requests, now: () => AT, ...fs.ops, ...extra });
}

describe('writeOutlineSaveRequests', () => {
  it('creates under a free name, never over an existing file', async () => {
    const fs = memoryFs({ [`${ROOT}/大纲/总纲.md`]: '旧\n' });
    const result = await run(fs, [request(), request()]);
    expect(result.saved.map((s) => s.fileName)).toEqual(['总纲-2.md', '总纲-3.md']);
    expect(fs.files.get(`${ROOT}/大纲/总纲.md`)).toBe('旧\n');
    expect(fs.files.get(`${ROOT}/大纲/总纲-2.md`)).toBe('# 总纲\n\n新的\n');
    // Each new name is reported against the one asked for; a name that was free is not.
    expect(result.renamed).toEqual([
      { requested: '总纲.md', used: '总纲-2.md' },
      { requested: '总纲.md', used: '总纲-3.md' },
    ]);
    expect((await run(fs, [request({ fileName: '设定.md' })])).renamed).toEqual([]);
  });

  it('appends after one empty line, keeping the old text and its front matter, atomically', async () => {
    const path = `${ROOT}/伏笔/伏笔.md`;
    const fs = memoryFs({ [path]: '---\ntype: outline\n---\n# 伏笔\n\n- 玉佩\n\n\n  ' });
    await run(fs, [request({ targetFolder: '伏笔', fileName: '伏笔.md', writeMode: 'append', content: '\n- 断剑\n' })]);
    expect(fs.files.get(path)).toBe('---\ntype: outline\n---\n# 伏笔\n\n- 玉佩\n\n- 断剑\n');
    expect(fs.atomicWrites).toEqual([path]);
  });

  it('appends to a missing file, and skips appends it cannot read back', async () => {
    const fs = memoryFs();
    await run(fs, [request({ writeMode: 'append', content: '第一条' })]);
    expect(fs.files.get(`${ROOT}/大纲/总纲.md`)).toBe('第一条\n');
    const noRead = memoryFs();
    const result = await run(noRead, [request({ writeMode: 'append' })], { readFile: undefined });
    expect(result.skipped).toEqual(['已跳过 总纲.md：当前环境缺少追加读取能力。']);
    expect(noRead.files.size).toBe(0);
  });

  it('replaces only when confirmed, copying the old file to the backups first', async () => {
    const path = `${ROOT}/大纲/总纲.md`;
    const unconfirmed = memoryFs({ [path]: '旧' });
    const skipped = await run(unconfirmed, [request({ writeMode: 'replace' })], { confirmed: false });
    expect(skipped.skipped).toEqual(['已跳过 总纲.md：replace 需要用户明确确认。']);
    expect(unconfirmed.files.get(path)).toBe('旧');

    for (const mode of ['replace', 'patch'] as const) {
      const fs = memoryFs({ [path]: '旧的全文' });
      const result = await run(fs, [request({ writeMode: mode })]);
      expect(result.saved).toEqual([{ path, fileName: '总纲.md', writeMode: mode }]);
      expect(fs.files.get(path)).toBe('# 总纲\n\n新的\n');
      expect(fs.files.get('/p/.kavi/outline-backups/大纲/总纲-20261218T134405000Z.md')).toBe('旧的全文');
      expect(fs.atomicWrites).toContain(path);
    }
  });

  it('does not replace a file it could not back up', async () => {
    const path = `${ROOT}/大纲/总纲.md`;
    const fs = memoryFs({ [path]: '旧' });
    fs.ops.readFile = async () => {
      throw new Error('权限不足');
    };
    await expect(run(fs, [request({ writeMode: 'replace' })])).rejects.toThrow('无法备份 总纲.md：权限不足，已停止替换。');
    expect(fs.files.get(path)).toBe('旧');
  });

  it('writes the chosen formats: HTML only gives the page and the volume data, no Markdown', async () => {
    const fs = memoryFs();
    const vol = request({ targetFolder: '卷纲', fileName: '第一卷.md', fileType: 'volume-outline', htmlContent: '<html></html>', structuredData: '{"stories":[]}' });
    const result = await run(fs, [vol], { formats: { md: false, html: true } });
    expect(result.saved.map((s) => s.fileName)).toEqual(['第一卷.html', '第一卷.json']);
    expect([...fs.files.keys()]).toEqual([`${ROOT}/卷纲/第一卷.html`, `${ROOT}/卷纲/第一卷.json`]);
    const both = memoryFs();
    await run(both, [vol]);
    expect(both.files.size).toBe(3);
  });

  it.each([
    ['a climbing folder', { targetFolder: '../../.kavi' }, PARENT_FOLDER_ERROR],
    ['a folder climbing in U+2025', { targetFolder: '\u2025/\u2025/planted' }, PARENT_FOLDER_ERROR],
    ['a folder climbing in U+FF0E', { targetFolder: '大纲/\uff0e\uff0e/\uff0e\uff0e' }, PARENT_FOLDER_ERROR],
    ['a folder climbing in U+FE52', { targetFolder: '\ufe52\ufe52' }, PARENT_FOLDER_ERROR],
    ['a climbing name', { fileName: '../x.md' }, NAME_SEPARATOR_ERROR],
    ['a name with a full-width slash', { fileName: '\u2025\uff0fx.md' }, NAME_SEPARATOR_ERROR],
    ['an empty name', { fileName: '' }, EMPTY_NAME_ERROR],
    ['a name of line breaks only', { fileName: '\n\r\n' }, EMPTY_NAME_ERROR],
  ])('refuses %s and writes nothing', async (_n, over, error) => {
    const fs = memoryFs();
    const result = await run(fs, [request(over)]);
    expect(result.errors).toEqual([error]);
    expect(fs.files.size).toBe(0);
  });

  it.each([
    ['create', { targetFolder: '设定' }],
    ['replace', { targetFolder: '设定', writeMode: 'replace' as const }],
    ['append', { targetFolder: '设定', writeMode: 'append' as const }],
  ])('does not write through a folder that links out of the outlines (%s)', async (_mode, over) => {
    const fs = memoryFs();
    fs.links.set(`${ROOT}/设定`, '/elsewhere');
    const result = await run(fs, [request(over)]);
    expect(result.errors).toEqual([OUTSIDE_OUTLINES_ERROR]);
    expect(result.saved).toEqual([]);
    expect(fs.files.size).toBe(0);
  });

  it('does not replace a file that is a link to a file outside the outlines', async () => {
    const path = `${ROOT}/大纲/总纲.md`;
    const fs = memoryFs({ [path]: '旧' });
    fs.links.set(path, '/home/writer/.bashrc');
    const result = await run(fs, [request({ writeMode: 'replace' })]);
    expect(result.errors).toEqual([OUTSIDE_OUTLINES_ERROR]);
    expect(fs.files.get(path)).toBe('旧');
  });

  it('folds look-alike dots inside a folder name and keeps the folder below the outlines', async () => {
    const fs = memoryFs();
    const result = await run(fs, [request({ targetFolder: '设定/第\uff0e一卷' })]);
    expect(result.saved.map((s) => s.path)).toEqual([`${ROOT}/设定/第.一卷/总纲.md`]);
  });

  it('cleans line breaks and NUL from a name and cuts a long name with a hash, never past 255 bytes', async () => {
    const fs = memoryFs();
    const long = '长'.repeat(100);
    const result = await run(fs, [
      request({ fileName: '总\n纲\u0000二.md' }),
      request({ fileName: `${long}.md`, htmlContent: '<html></html>' }),
      request({ fileName: `${long}.md`, htmlContent: '<html></html>' }),
    ]);
    expect(result.errors).toEqual([]);
    const names = result.saved.map((s) => s.fileName);
    expect(names[0]).toBe('总 纲 二.md');
    for (const name of names) expect(utf8Length(name)).toBeLessThanOrEqual(255);
    // The long name keeps its beginning and a stable hash; Markdown and page share one base name.
    expect(names[1]).toMatch(/^长+-[0-9a-f]{8}\.md$/);
    expect(names[2]).toBe(names[1].replace(/\.md$/, '.html'));
    // Its second save takes a free "-2" name that still fits.
    expect(names[3]).toMatch(/^长+-[0-9a-f]{8}-2\.md$/);
    expect(new Set(names).size).toBe(names.length);
  });

  it('keeps the HTML page an append replaces, and two replaces in one millisecond keep both old files', async () => {
    const md = `${ROOT}/卷纲/第一卷.md`;
    const html = `${ROOT}/卷纲/第一卷.html`;
    const fs = memoryFs({ [md]: '# 第一卷\n', [html]: '<p>写作者的页面</p>' });
    const vol = (writeMode: OutlineSaveRequest['writeMode'], page: string) => request({ targetFolder: '卷纲', fileName: '第一卷.md', writeMode, content: '新的', htmlContent: page });
    await run(fs, [vol('append', '<p>一</p>')]);
    await run(fs, [vol('replace', '<p>二</p>')]);
    await run(fs, [vol('replace', '<p>三</p>')]);
    const backups = [...fs.files.entries()].filter(([p]) => p.startsWith('/p/.kavi/outline-backups/卷纲/'));
    const pages = backups.filter(([p]) => p.endsWith('.html')).map(([, t]) => t);
    expect(pages).toEqual(['<p>写作者的页面</p>', '<p>一</p>', '<p>二</p>']);
    expect(backups.map(([p]) => p.slice(p.lastIndexOf('/') + 1))).toEqual([
      '第一卷-20261218T134405000Z.html',
      '第一卷-20261218T134405000Z.md',
      '第一卷-20261218T134405000Z-2.html',
      '第一卷-20261218T134405000Z-2.md',
      '第一卷-20261218T134405000Z-3.html',
    ]);
    expect(fs.files.get(html)).toBe('<p>三</p>');
  });
});

describe('plannedReplacements', () => {
  const formats = { md: true, html: true };
  it.each([
    ['create names nothing', request({ writeMode: 'create', htmlContent: '<p/>' }), []],
    ['replace names the Markdown and the page that are there', request({ writeMode: 'replace', htmlContent: '<p/>' }), ['大纲/总纲.md', '大纲/总纲.html']],
    ['patch names only files that are there', request({ writeMode: 'patch', fileName: '新.md' }), []],
    ['append names the page beside the outline', request({ writeMode: 'append', htmlContent: '<p/>' }), ['大纲/总纲.html']],
    ['append without a page names nothing', request({ writeMode: 'append' }), []],
    ['a refused request names nothing', request({ writeMode: 'replace', targetFolder: '\u2025' }), []],
  ])('%s', async (_n, req, shown) => {
    const fs = memoryFs({ [`${ROOT}/大纲/总纲.md`]: '旧', [`${ROOT}/大纲/总纲.html`]: '<p>旧</p>' });
    const planned = await plannedReplacements({ outlineRoot: ROOT, requests: [req], formats, fileExists: fs.ops.fileExists });
    expect(planned.map((p) => p.shown)).toEqual(shown);
  });

  it('leaves out the page when only Markdown is saved', async () => {
    const fs = memoryFs({ [`${ROOT}/大纲/总纲.html`]: '<p>旧</p>' });
    const planned = await plannedReplacements({ outlineRoot: ROOT, requests: [request({ writeMode: 'append', htmlContent: '<p/>' })], formats: { md: true, html: false }, fileExists: fs.ops.fileExists });
    expect(planned).toEqual([]);
  });
});

describe('normalizeOutlineBody', () => {
  it.each([
    ['', ''],
    ['  \n\n', ''],
    ['---\ntitle: a\n---\n\n# 大纲\n\n', '# 大纲\n'],
    ['正文\r\n', '正文\n'],
  ])('%j', (input, expected) => {
    expect(normalizeOutlineBody(input)).toBe(expected);
  });
});
