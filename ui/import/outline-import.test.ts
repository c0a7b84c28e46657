import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../platform';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import { resetFileServiceForTests } from '../project/fs';
import { utf8Length } from '../project/safe-paths';
import { importOutlineFiles, importOutlineFolderFiles, planOutlineFolderImport } from './outline-import';

const P = '/书/长夜';
const O = `${P}/wiki/outlines`;
let bridge: FakeBridge;

beforeEach(() => {
  bridge = new FakeBridge();
  setTransport(bridge);
  resetFileServiceForTests();
});
afterEach(() => vi.restoreAllMocks());

const written = () => [...bridge.files.keys()].filter((p) => !p.startsWith('/导入/')).sort();

describe('outline folder import of hostile names', () => {
  it.each([
    ['U+2025', '\u2025/\u2025/planted.md'],
    ['U+FF0E', '\uff0e\uff0e/x.md'],
    ['U+FE52', '\ufe52\ufe52/y.md'],
    ['U+2025 as a file name', '\u2025.md'],
  ])('%s folders stay folders of their own below the outlines', async (_n, rel) => {
    bridge.put(`/导入/设定/${rel}`, '内容');
    const planned = await planOutlineFolderImport('/导入/设定');
    const paths = await importOutlineFolderFiles(P, planned);
    expect(paths).toHaveLength(1);
    for (const p of written()) expect(p.startsWith(`${O}/设定/`)).toBe(true);
    expect(paths[0].split('/').some((seg) => seg === '..' || seg === '.')).toBe(false);
  });

  it('maps the look-alike folders to the fallback folder name and keeps a safe tree as it was', async () => {
    bridge.put('/导入/设定/\u2025/\u2025/planted.md', '种下');
    bridge.put('/导入/设定/人物/主角.md', '主角');
    const paths = await importOutlineFolderFiles(P, await planOutlineFolderImport('/导入/设定'));
    expect(paths.sort()).toEqual([`${O}/设定/folder/folder/planted.md`, `${O}/设定/人物/主角.md`].sort());
  });

  it('does not write through a folder of the outlines that links out of the novel', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    bridge.mkdirs(`${O}/设定`);
    bridge.links.set(`${O}/设定`, '/home/writer');
    bridge.put('/导入/设定/人物/主角.md', '主角');
    expect(await importOutlineFolderFiles(P, await planOutlineFolderImport('/导入/设定'))).toEqual([]);
    expect([...bridge.dirs].filter((d) => d.startsWith(`${O}/设定/`))).toEqual([]);
    expect(written()).toEqual([]);
    expect(error).toHaveBeenCalledWith('[outline-import] failed to import folder file:', '/导入/设定/人物/主角.md', expect.anything());
  });

  it('cuts a file name past the byte limit with a hash, and cleans control characters from the title', async () => {
    const long = '𠀀'.repeat(90);
    bridge.put(`/in/${long}.md`, '长');
    bridge.put('/in/总\u0007纲.md', '正文');
    const paths = await importOutlineFiles(P, [`/in/${long}.md`, '/in/总\u0007纲.md']);
    const name = paths[0].slice(paths[0].lastIndexOf('/') + 1);
    expect(utf8Length(name)).toBeLessThanOrEqual(255);
    expect(name).toMatch(/^(𠀀)+-[0-9a-f]{8}\.md$/u);
    expect(paths[1]).toBe(`${O}/总-纲.md`);
    expect(bridge.text(paths[1])).toBe('# 总 纲\n\n正文\n');
  });
});
