import { describe, expect, it } from 'vitest';
import type { OutlineSaveRequest } from './save-requests';
import { PARENT_FOLDER_ERROR, writeOutlineSaveRequests, type WriteOutlineInput } from './save-writer';
import { normalizeOutlineBody } from '../project/outline-body';

const ROOT = '/p/wiki/outlines';
const AT = new Date(Date.UTC(2026, 11, 18, 13, 44, 5));

function memoryFs(initial: Record<string, string> = {}) {
  const files = new Map(Object.entries(initial));
  const atomicWrites: string[] = [];
  const ops = {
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
  return { files, atomicWrites, ops };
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
      expect(fs.files.get('/p/.kavi/outline-backups/大纲/总纲-20261218T134405Z.md')).toBe('旧的全文');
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
    ['a climbing folder', { targetFolder: '../../.kavi' }],
    ['a climbing name', { fileName: '../x.md' }],
    ['an empty name', { fileName: '' }],
  ])('refuses %s with the parent-folder error and writes nothing', async (_n, over) => {
    const fs = memoryFs();
    const result = await run(fs, [request(over)]);
    expect(result.errors).toEqual([PARENT_FOLDER_ERROR]);
    expect(fs.files.size).toBe(0);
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
