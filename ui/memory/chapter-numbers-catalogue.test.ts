import { beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../platform';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import { resetFileServiceForTests } from '../project/fs';
import { installFakeFiles } from '../project/test-support/fake-files';

// The ingest itself is not what is tried here: which chapters reach it, with which number.
const ingested = vi.hoisted(() => [] as Array<[string, number]>);
vi.mock('./ingest', async (orig) => ({
  ...((await orig()) as object),
  ingestChapter: async (_p: string, path: string, _c: unknown, _s: unknown, n: number) => {
    ingested.push([path.slice(path.lastIndexOf('/') + 1), n]);
    return { snapshot: {} };
  },
}));

import { extractUnextractedChapters } from './outline-tasks';
import { chapterPageNumbers } from './snapshot-store';

const P = '/书/长河';
const C = `${P}/wiki/chapters`;
const chapter = (n: number) => `---\ntype: chapter\ntitle: "第${n}章"\nchapter_number: ${n}\nchapter_status: draft\n---\n\n正文${n}`;

/** Chapters 1–300 with their numbers, and the pages whose number only their text tells. */
function novel(bridge: FakeBridge): void {
  for (let n = 1; n <= 300; n++) bridge.put(`${C}/第${n}章.md`, chapter(n));
  // No number in the front matter: the file name gives it.
  bridge.put(`${C}/第301章.md`, '---\ntype: chapter\n---\n正文');
  // A number of 0 is a chapter page's number though the chapter list shows none.
  bridge.put(`${C}/序章.md`, '---\ntype: chapter\nchapter_number: 0\n---\n序');
  bridge.put(`${C}/笔记.md`, '# 只是笔记');
  bridge.put(`${C}/旧稿/第5章.md`, chapter(5));
  for (const n of [1, 2, 3]) bridge.put(`${P}/.novel/snapshots/${String(n).padStart(3, '0')}.snapshot.json`, '{}');
}

const chapterReads = (bridge: FakeBridge) =>
  bridge
    .commands('read_files')
    .flatMap((c) => c.args.paths as string[])
    .concat(bridge.commands('read_file').map((c) => String(c.args.path)))
    .filter((p) => p.startsWith(C));

describe('chapter numbers from the catalogue', () => {
  let bridge: FakeBridge;
  beforeEach(() => {
    bridge = installFakeFiles();
    ingested.length = 0;
    novel(bridge);
  });

  it('gives the numbers reading every chapter gives, reading only the chapters listed without one', async () => {
    const shallow = await chapterPageNumbers(P);
    const deep = await chapterPageNumbers(P, true);
    expect(new Set(chapterReads(bridge))).toEqual(new Set([`${C}/第301章.md`, `${C}/序章.md`, `${C}/笔记.md`]));

    // The same folder through a back end without a catalogue, where every page is read.
    const plain = new FakeBridge();
    novel(plain);
    setTransport(plain);
    resetFileServiceForTests();
    expect([...shallow].sort((a, b) => a - b)).toEqual([...(await chapterPageNumbers(P))].sort((a, b) => a - b));
    expect([...deep].sort((a, b) => a - b)).toEqual([...(await chapterPageNumbers(P, true))].sort((a, b) => a - b));
    expect(shallow).toContain(0);
    expect(deep.filter((n) => n === 5)).toHaveLength(2);
  });

  it('one-click extraction takes the chapters without a snapshot, asking no question per chapter', async () => {
    const r = await extractUnextractedChapters(P);
    // 297 of the first 300, 第301章 and the old draft of chapter 5 in its sub-folder.
    expect(r).toMatchObject({ total: 299, succeeded: 299 });
    expect(ingested.slice(0, 3)).toEqual([
      ['第4章.md', 4],
      ['第5章.md', 5],
      ['第5章.md', 5],
    ]);
    expect(ingested).toContainEqual(['第301章.md', 301]);
    expect(ingested.some(([name]) => name === '第1章.md' || name === '序章.md' || name === '笔记.md')).toBe(false);
    expect(bridge.count('file_exists')).toBe(0);
    expect(new Set(chapterReads(bridge))).toEqual(new Set([`${C}/第301章.md`, `${C}/序章.md`, `${C}/笔记.md`]));
  });
});
