import { beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '../platform';
import { renameProject, resetFileServiceForTests } from './fs';
import { getProjectTemplate } from './project-templates';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import {
  DAY_MS,
  deleteTrashItem,
  emptyProjectTrash,
  listProjectTrash,
  moveToProjectTrash,
  purgeExpiredTrash,
  readTrashItemContent,
  restoreFromProjectTrash,
  trashRemainingDays,
  type TrashEntry,
} from './trash';

const P = '/书/长夜';
const NOW = Date.UTC(2026, 2, 7, 15, 30, 12);
let bridge: FakeBridge;

beforeEach(() => {
  bridge = new FakeBridge();
  setTransport(bridge);
  resetFileServiceForTests();
});

const chapter = (n: number, title = `第${n}章`) => `---\ntype: chapter\ntitle: "${title}"\nchapter_number: ${n}\n---\n\n# ${title}\n`;

describe('moving into the trash', () => {
  it('copies a chapter under a stamped id, puts its entry first and removes the page', async () => {
    bridge.put(`${P}/wiki/chapters/第1章.md`, chapter(1));
    const older = await moveToProjectTrash(P, `${P}/wiki/chapters/第1章.md`, 'chapter', NOW - 1000);
    bridge.put(`${P}/wiki/chapters/第2章.md`, chapter(2));
    const entry = await moveToProjectTrash(P, `${P}\\wiki\\chapters\\第2章.md`, 'chapter', NOW);
    expect(entry.id).toMatch(/^20260307-153012-[0-9a-z]{6}$/);
    expect(entry).toMatchObject({
      name: '第2章.md',
      originalPath: `${P}/wiki/chapters/第2章.md`,
      trashPath: `${P}/.trash/files/${entry.id}.md`,
      deletedAt: NOW,
      expiresAt: NOW + 30 * DAY_MS,
      kind: 'chapter',
    });
    expect(bridge.text(entry.trashPath)).toBe(chapter(2));
    expect(bridge.exists(`${P}/wiki/chapters/第2章.md`)).toBe(false);
    const index = JSON.parse(bridge.text(`${P}/.trash/items.json`)!);
    expect(index.map((e: TrashEntry) => e.id)).toEqual([entry.id, older.id]);
    expect(bridge.text(`${P}/.trash/items.json`)).toBe(JSON.stringify(index, null, 2));
  });

  it('ids are always six characters of 0-9 and a-z after the stamp', async () => {
    bridge.put(`${P}/a.md`, 'x');
    for (let i = 0; i < 40; i++) {
      bridge.put(`${P}/a.${i}.md`, 'x');
      const e = await moveToProjectTrash(P, `${P}/a.${i}.md`, 'page', NOW);
      expect(e.id).toMatch(/^\d{8}-\d{6}-[0-9a-z]{6}$/);
    }
  });

  it('a folder keeps its dot-files and pictures byte for byte, through trash and restore', async () => {
    const png = new Uint8Array([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0, 255, 7]);
    bridge.put(`${P}/wiki/chapters/卷一/第1章.md`, chapter(1));
    bridge.put(`${P}/wiki/chapters/卷一/.notes`, '隐藏的笔记');
    bridge.put(`${P}/wiki/chapters/卷一/插图/封面.png`, png);
    bridge.mkdirs(`${P}/wiki/chapters/卷一/空`);
    const before = bridge.snapshot(`${P}/wiki/chapters/卷一`);
    const entry = await moveToProjectTrash(P, `${P}/wiki/chapters/卷一`, 'chapter', NOW);
    expect(entry.trashPath).toBe(`${P}/.trash/files/${entry.id}`);
    expect(bridge.exists(`${P}/wiki/chapters/卷一`)).toBe(false);
    expect(bridge.snapshot(entry.trashPath)).toEqual(before);
    expect(await readTrashItemContent(entry)).toBe('');
    const restored = await restoreFromProjectTrash(P, entry.id);
    expect(restored).toMatchObject({ restoredPath: `${P}/wiki/chapters/卷一`, renamed: false });
    expect(bridge.snapshot(`${P}/wiki/chapters/卷一`)).toEqual(before);
    expect(bridge.exists(`${P}/wiki/chapters/卷一/空`)).toBe(true);
    expect(await listProjectTrash(P)).toEqual([]);
  });

  it('a failed copy leaves the item in place and nothing in the index', async () => {
    bridge.put(`${P}/wiki/a/x.md`, 'x');
    bridge.put(`${P}/wiki/a/y.md`, 'y');
    bridge.failWhen('copy_file', (a) => (String(a.source).endsWith('y.md') ? 'Failed to copy: disk full' : null));
    await expect(moveToProjectTrash(P, `${P}/wiki/a`, 'page', NOW)).rejects.toBe('Failed to copy: disk full');
    expect(bridge.text(`${P}/wiki/a/y.md`)).toBe('y');
    expect(await listProjectTrash(P)).toEqual([]);
    expect(bridge.snapshot(`${P}/.trash/files`)).toEqual({});
  });

  it('a failed delete of the original is reported, not shown as trashed', async () => {
    bridge.put(`${P}/wiki/chapters/第1章.md`, chapter(1));
    bridge.failWhen('delete_file', (a) => (String(a.path).includes('/wiki/') ? 'Failed to delete file: busy' : null));
    await expect(moveToProjectTrash(P, `${P}/wiki/chapters/第1章.md`, 'chapter', NOW)).rejects.toBe('Failed to delete file: busy');
    expect(bridge.exists(`${P}/wiki/chapters/第1章.md`)).toBe(true);
    expect(await listProjectTrash(P)).toEqual([]);
    expect(bridge.snapshot(`${P}/.trash/files`)).toEqual({});
  });

  it('concurrent moves from several callers all reach the index', async () => {
    for (let i = 0; i < 6; i++) bridge.put(`${P}/wiki/outlines/o${i}.md`, `# o${i}`);
    await Promise.all([0, 1, 2, 3, 4, 5].map((i) => moveToProjectTrash(P, `${P}/wiki/outlines/o${i}.md`, 'outline', NOW + i)));
    const names = (await listProjectTrash(P)).map((e) => e.name);
    expect(names).toEqual(['o5.md', 'o4.md', 'o3.md', 'o2.md', 'o1.md', 'o0.md']);
  });
});

describe('restoring', () => {
  it('to a free path puts the item back unchanged', async () => {
    bridge.put(`${P}/wiki/outlines/总纲.md`, '# 总纲\n');
    const e = await moveToProjectTrash(P, `${P}/wiki/outlines/总纲.md`, 'outline', NOW);
    expect(await restoreFromProjectTrash(P, e.id)).toEqual({ item: e, restoredPath: `${P}/wiki/outlines/总纲.md`, renamed: false });
    expect(bridge.text(`${P}/wiki/outlines/总纲.md`)).toBe('# 总纲\n');
    expect(bridge.exists(e.trashPath)).toBe(false);
  });

  it('to an occupied path takes the chapter file name, then "-2", "-3"', async () => {
    const path = `${P}/wiki/chapters/旧名.md`;
    bridge.put(path, chapter(4, '第4章-归来'));
    const first = await moveToProjectTrash(P, path, 'chapter', NOW);
    bridge.put(path, chapter(4, '第4章-归来'));
    const second = await moveToProjectTrash(P, path, 'chapter', NOW + 1);
    bridge.put(path, chapter(4, '第4章-归来'));
    const third = await moveToProjectTrash(P, path, 'chapter', NOW + 2);
    bridge.put(path, 'someone else');
    const got = [];
    for (const e of [first, second, third]) got.push((await restoreFromProjectTrash(P, e.id)).restoredPath);
    expect(got).toEqual([`${P}/wiki/chapters/第4章-归来.md`, `${P}/wiki/chapters/第4章-归来-2.md`, `${P}/wiki/chapters/第4章-归来-3.md`]);
    expect(bridge.text(path)).toBe('someone else');
  });

  it('an unknown id fails with the trash message', async () => {
    await expect(restoreFromProjectTrash(P, 'nope')).rejects.toThrow('回收站项目不存在');
    await expect(deleteTrashItem(P, 'nope')).rejects.toThrow('回收站项目不存在');
  });
});

describe('index upkeep', () => {
  const entry = (id: string, expiresAt: number): TrashEntry => ({
    id,
    name: `${id}.md`,
    originalPath: `${P}/wiki/${id}.md`,
    trashPath: `${P}/.trash/files/${id}.md`,
    deletedAt: expiresAt - 30 * DAY_MS,
    expiresAt,
    kind: 'chapter',
  });

  it('purges entries expiring now or earlier and leaves unindexed files alone', async () => {
    const list = [entry('a', NOW), entry('b', NOW + 1), entry('c', NOW - 5)];
    bridge.put(`${P}/.trash/items.json`, JSON.stringify(list));
    for (const e of list) bridge.put(e.trashPath, e.id);
    bridge.put(`${P}/.trash/files/stray.md`, 'stray');
    expect(await purgeExpiredTrash(P, NOW)).toEqual({ deletedCount: 2 });
    expect((await listProjectTrash(P)).map((e) => e.id)).toEqual(['b']);
    expect(bridge.exists(`${P}/.trash/files/a.md`)).toBe(false);
    expect(bridge.exists(`${P}/.trash/files/stray.md`)).toBe(true);
  });

  it.each([
    ['not JSON', '{oops'],
    ['not a list', '{"id": "a"}'],
  ])('a damaged index (%s) reads as empty', async (_n, text) => {
    bridge.put(`${P}/.trash/items.json`, text);
    expect(await listProjectTrash(P)).toEqual([]);
  });

  it('drops entries with missing or mistyped fields, and the next write forgets them', async () => {
    bridge.put(`${P}/.trash/items.json`, JSON.stringify([entry('good', NOW + DAY_MS), { ...entry('bad', 1), deletedAt: '1' }, { id: 'x' }]));
    expect((await listProjectTrash(P)).map((e) => e.id)).toEqual(['good']);
    expect(await emptyProjectTrash(P)).toBe(1);
    expect(bridge.text(`${P}/.trash/items.json`)).toBe('[]');
  });

  it.each([
    [29.2 * DAY_MS, 30],
    [0.5 * DAY_MS, 1],
    [0, 0],
    [-3 * DAY_MS, 0],
  ])('%d ms before expiry shows %d days left', (left, days) => {
    expect(trashRemainingDays(entry('a', NOW + left), NOW)).toBe(days);
  });
});

describe('after the novel was renamed', () => {
  const R = '/书/长夜未央';

  it('the index keeps paths relative to the project, so restore and delete follow the new folder', async () => {
    bridge.put(`${P}/wiki/chapters/第1章.md`, chapter(1));
    bridge.put(`${P}/wiki/chapters/第2章.md`, chapter(2));
    const one = await moveToProjectTrash(P, `${P}/wiki/chapters/第1章.md`, 'chapter', NOW);
    const two = await moveToProjectTrash(P, `${P}/wiki/chapters/第2章.md`, 'chapter', NOW + 1);
    const stored = JSON.parse(bridge.text(`${P}/.trash/items.json`)!) as TrashEntry[];
    expect(stored.map((e) => [e.originalPath, e.trashPath])).toEqual([
      ['wiki/chapters/第2章.md', `.trash/files/${two.id}.md`],
      ['wiki/chapters/第1章.md', `.trash/files/${one.id}.md`],
    ]);
    await renameProject(P, '长夜未央');
    expect((await listProjectTrash(R)).map((e) => e.originalPath)).toEqual([`${R}/wiki/chapters/第2章.md`, `${R}/wiki/chapters/第1章.md`]);
    expect((await restoreFromProjectTrash(R, one.id)).restoredPath).toBe(`${R}/wiki/chapters/第1章.md`);
    expect(bridge.text(`${R}/wiki/chapters/第1章.md`)).toBe(chapter(1));
    await deleteTrashItem(R, two.id);
    expect(bridge.exists(`${R}/.trash/files/${two.id}.md`)).toBe(false);
    expect(await listProjectTrash(R)).toEqual([]);
  });

  it.each([
    ['a Linux folder', '/home/w/书/长夜', '/home/w/书/长夜未央'],
    ['a Windows folder', 'D:/书/长夜', 'D:/书/长夜未央'],
  ])('entries written with absolute paths under %s are re-rooted in the renamed one', async (_n, before, after) => {
    const old: TrashEntry = {
      id: 'x1',
      name: '第3章.md',
      originalPath: `${before}/wiki/chapters/第3章.md`,
      trashPath: `${before}/.trash/files/x1.md`,
      deletedAt: NOW,
      expiresAt: NOW + 30 * DAY_MS,
      kind: 'chapter',
    };
    const outside = { ...old, id: 'x2', originalPath: '/别处/笔记.md', trashPath: `${before}/.trash/files/x2.md` };
    bridge.put(`${after}/.trash/items.json`, JSON.stringify([old, outside]));
    bridge.put(`${after}/.trash/files/x1.md`, chapter(3));
    bridge.put(`${after}/.trash/files/x2.md`, 'note');
    const listed = await listProjectTrash(after);
    expect(listed.map((e) => [e.originalPath, e.trashPath])).toEqual([
      [`${after}/wiki/chapters/第3章.md`, `${after}/.trash/files/x1.md`],
      ['/别处/笔记.md', `${after}/.trash/files/x2.md`],
    ]);
    expect(await readTrashItemContent(listed[0])).toBe(chapter(3));
    expect((await restoreFromProjectTrash(after, 'x1')).restoredPath).toBe(`${after}/wiki/chapters/第3章.md`);
    // The next write stores what is left relative to the project.
    expect(JSON.parse(bridge.text(`${after}/.trash/items.json`)!)).toEqual([{ ...outside, trashPath: '.trash/files/x2.md' }]);
  });

  it('a copy that cannot be deleted for good keeps its entry and reports the failure', async () => {
    bridge.put(`${P}/wiki/chapters/第1章.md`, chapter(1));
    const e = await moveToProjectTrash(P, `${P}/wiki/chapters/第1章.md`, 'chapter', NOW);
    bridge.failWhen('delete_file', () => '权限不足');
    await expect(deleteTrashItem(P, e.id)).rejects.toBe('权限不足');
    expect((await listProjectTrash(P)).map((x) => x.id)).toEqual([e.id]);
    expect(bridge.exists(e.trashPath)).toBe(true);
  });
});

describe('project templates', () => {
  it('general carries its two documents at their exact sizes', () => {
    const t = getProjectTemplate('general');
    expect(new TextEncoder().encode(t.schema).length).toBe(2078);
    expect(new TextEncoder().encode(t.purpose).length).toBe(324);
    expect(t.schema.endsWith('4. Resolve in a synthesis page once sufficient evidence exists\n')).toBe(true);
    expect(t.purpose.endsWith('> TBD\n')).toBe(true);
    expect(t.extraDirs).toEqual([]);
  });

  it('an unknown id fails with its message', () => {
    expect(() => getProjectTemplate('novel')).toThrow('Unknown template id: "novel"');
  });
});
