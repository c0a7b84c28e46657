import { beforeEach, describe, expect, it } from 'vitest';
import type { FakeBridge } from '../platform/test-support/fake-bridge';
import { ensureCatalogue } from '../project/catalogue';
import { writeFileAtomic } from '../project/fs';
import { installFakeFiles } from '../project/test-support/fake-files';
import { clearSearchCache, searchWiki } from './search';

const P = '/书/长夜';

describe('the keyword search over the catalogue', () => {
  let bridge: FakeBridge;
  beforeEach(async () => {
    bridge = installFakeFiles();
    clearSearchCache();
    for (let i = 1; i <= 30; i++) bridge.put(`${P}/wiki/entities/人物${i}.md`, `# 人物${i}\n\n${i === 7 ? '北门的守城人' : '路人'}`);
    bridge.put(`${P}/wiki/.trash/旧.md`, '北门的守城人');
    await ensureCatalogue(P);
  });

  it('lists the pages from the catalogue, reads each once, and after a write reads only the page written', async () => {
    const first = await searchWiki(P, '北门', { includeVector: false });
    expect(first.map((r) => r.path)).toEqual([`${P}/wiki/entities/人物7.md`]);
    expect(bridge.count('list_directory')).toBe(0);
    const readPaths = () => bridge.commands('read_files').flatMap((c) => c.args.paths as string[]).concat(bridge.commands('read_file').map((c) => String(c.args.path)));
    expect(readPaths()).toHaveLength(30);
    await writeFileAtomic(`${P}/wiki/entities/人物8.md`, '# 人物8\n\n也到过北门');
    bridge.calls.length = 0;
    const second = await searchWiki(P, '北门', { includeVector: false });
    expect(second.map((r) => r.path).sort()).toEqual([`${P}/wiki/entities/人物7.md`, `${P}/wiki/entities/人物8.md`]);
    expect(readPaths()).toEqual([`${P}/wiki/entities/人物8.md`]);
  });
});
