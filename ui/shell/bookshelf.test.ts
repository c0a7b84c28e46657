import { beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../platform';
import { catalogueUpToDate, chapterCharacterTotal, closeCatalogue, ensureCatalogue, useCatalogueStore } from '../project/catalogue';
import { getAppStateStore, resetFileServiceForTests, writeFileAtomic } from '../project/fs';
import {
  addToBookshelf,
  BOOKSHELF_INDEX_KEY,
  BOOKSHELF_TEXT,
  bookshelfPathKey,
  coverLetter,
  displayTitle,
  loadBookshelfIndex,
  mergeBookshelfEntries,
  replaceBookshelfEntry,
  saveBookshelfIndex,
} from './bookshelf-index';
import { countProjectCharacters, defaultNovelFolderFor, loadShelfEntries, scanDefaultNovelFolder, SHELF_WARNINGS } from './bookshelf-sources';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import { catalogueRowFacts } from '../project/test-support/fake-files';

let bridge: FakeBridge;

beforeEach(() => {
  localStorage.clear();
  bridge = new FakeBridge();
  setTransport(bridge);
  resetFileServiceForTests();
});

const e = (id: string, name: string, path: string) => ({ id, name, path });

describe('merging the shelf lists', () => {
  it.each([
    {
      what: 'the same id under another path keeps the index name, path and place',
      lists: [[e('a', '长夜', 'D:/书/长夜'), e('b', '别', '/b')], [e('a', '旧名', '/old/长夜')], [e('a', '长夜', 'D:/书/长夜'), e('b', '别', '/b')]],
      want: [e('a', '长夜', 'D:/书/长夜'), e('b', '别', '/b')],
    },
    {
      what: 'Windows paths match whatever their case, slashes and trailing separator',
      lists: [[e('a', 'A', 'D:\\Novels\\A')], [e('z', 'A2', 'd:/novels/a/')]],
      want: [e('z', 'A2', 'd:/novels/a/')],
    },
    {
      what: 'Linux paths differing only in case are two novels',
      lists: [[e('a', 'A', '/home/x/A')], [e('b', 'a', '/home/x/a')]],
      want: [e('a', 'A', '/home/x/A'), e('b', 'a', '/home/x/a')],
    },
    {
      what: 'an entry matching two earlier ones by id and by path replaces both at the first place',
      lists: [[e('a', 'A', '/a'), e('b', 'B', '/b'), e('c', 'C', '/c')], [e('c', 'C2', '/a')]],
      want: [e('c', 'C2', '/a'), e('b', 'B', '/b')],
    },
  ])('$what', ({ lists, want }) => {
    expect(mergeBookshelfEntries(...lists)).toEqual(want);
  });

  it('an invalid entry makes the whole merge fail', () => {
    for (const bad of [e(' ', 'A', '/a'), e('a', '', '/a'), e('a', 'A', 'relative/a'), null, 'x']) {
      expect(() => mergeBookshelfEntries([e('ok', 'OK', '/ok')], [bad])).toThrow(BOOKSHELF_TEXT.readFailed);
    }
  });

  it('path keys', () => {
    expect(bookshelfPathKey('D:\\Novels\\A')).toBe(bookshelfPathKey('d:/novels/a/'));
    expect(bookshelfPathKey('\\\\Server\\Share\\A')).toBe('//server/share/a');
    expect(bookshelfPathKey('/home/x/A/')).toBe('/home/x/A');
  });
});

describe('the stored index', () => {
  it('an index of another version, or damaged, is read as an error and never rewritten', () => {
    for (const stored of [
      JSON.stringify({ schemaVersion: 2, projects: [] }),
      JSON.stringify({ schemaVersion: 1, projects: [e('a', 'A', 'relative')] }),
      JSON.stringify({ schemaVersion: 1 }),
      '{not json',
      '[]',
    ]) {
      localStorage.setItem(BOOKSHELF_INDEX_KEY, stored);
      const expected = stored.includes('"schemaVersion":2') ? BOOKSHELF_TEXT.versionUnsupported : BOOKSHELF_TEXT.readFailed;
      expect(() => loadBookshelfIndex()).toThrow(expected);
      expect(() => addToBookshelf(e('n', '新', '/n'))).toThrow(expected);
      expect(() => replaceBookshelfEntry('/n', e('n', '新', '/n'))).toThrow(expected);
      expect(localStorage.getItem(BOOKSHELF_INDEX_KEY)).toBe(stored);
    }
  });

  it('adds, merges and replaces by path key', () => {
    addToBookshelf(e('a', '长夜', '/书/长夜'));
    saveBookshelfIndex([e('b', '别', '/书/别')]);
    replaceBookshelfEntry('/书/长夜/', e('a', '长夜未央', '/书/长夜未央'));
    expect(JSON.parse(localStorage.getItem(BOOKSHELF_INDEX_KEY)!)).toEqual({
      schemaVersion: 1,
      projects: [e('a', '长夜未央', '/书/长夜未央'), e('b', '别', '/书/别')],
    });
  });

  it('a full storage reports the save failure', () => {
    const spy = vi.spyOn(window.localStorage, 'setItem').mockImplementation(() => {
      throw new Error('QuotaExceededError');
    });
    try {
      expect(() => addToBookshelf(e('a', 'A', '/a'))).toThrow(BOOKSHELF_TEXT.saveFailed);
    } finally {
      spy.mockRestore();
    }
  });
});

describe('what a cover shows', () => {
  it.each([
    ['《长夜》', '长夜', '长'],
    ['  长夜  ', '长夜', '长'],
    ['《》', '', '书'],
    ['《长夜', '《长夜', '《'],
  ])('%s', (name, title, letter) => {
    expect(displayTitle(name)).toBe(title);
    expect(coverLetter(displayTitle(name))).toBe(letter);
  });
});

describe('the default novel folder', () => {
  it.each([
    ['E:\\Program Files\\Kavi', null, 'E:\\DA-ZUVO'],
    ['  c:/kavi', '/home/w', 'C:\\DA-ZUVO'],
    ['/opt/kavi', '/home/writer/', '/home/writer/DA-ZUVO'],
    ['/opt/kavi', null, 'D:\\DA-ZUVO'],
    [null, null, 'D:\\DA-ZUVO'],
  ])('program in %s, home %s → %s', (exe, home, want) => {
    expect(defaultNovelFolderFor(exe, home)).toBe(want);
  });

  it('only identified project folders directly inside it are found', async () => {
    bridge.put('/home/writer/DA-ZUVO/长夜/.kavi/project.json', JSON.stringify({ id: 'id-1' }));
    bridge.put('/home/writer/DA-ZUVO/.x/.kavi/project.json', JSON.stringify({ id: 'hidden' }));
    bridge.put('/home/writer/DA-ZUVO/无标识/schema.md', '#');
    bridge.put('/home/writer/DA-ZUVO/坏标识/.kavi/project.json', '{"id": ""}');
    bridge.put('/home/writer/DA-ZUVO/笔记.md', '#');
    expect(await scanDefaultNovelFolder()).toEqual([e('id-1', '长夜', '/home/writer/DA-ZUVO/长夜')]);
  });

  it('a folder with a blank name is passed over and the shelf still shows the others', async () => {
    bridge.put('/home/writer/DA-ZUVO/长夜/.kavi/project.json', JSON.stringify({ id: 'id-1' }));
    bridge.put('/home/writer/DA-ZUVO/ /.kavi/project.json', JSON.stringify({ id: 'id-blank' }));
    expect(await scanDefaultNovelFolder()).toEqual([e('id-1', '长夜', '/home/writer/DA-ZUVO/长夜')]);
    expect((await loadShelfEntries())?.entries).toEqual([e('id-1', '长夜', '/home/writer/DA-ZUVO/长夜')]);
  });

  it('a missing default folder yields nothing', async () => {
    expect(await scanDefaultNovelFolder()).toEqual([]);
  });
});

describe('showing the shelf', () => {
  it('merges the four sources with the index winning and stores the result', async () => {
    localStorage.setItem(BOOKSHELF_INDEX_KEY, JSON.stringify({ schemaVersion: 1, projects: [e('a', '长夜', '/书/长夜')] }));
    const store = await getAppStateStore();
    await store.set('projectRegistry', { a: { id: 'a', name: '旧名', path: '/旧/长夜', lastOpened: 1 }, b: { id: 'b', name: '别', path: '/书/别', lastOpened: 2 } });
    await store.set('recentProjects', [e('c', '近', '/书/近'), { id: 'bad' }]);
    bridge.put('/home/writer/DA-ZUVO/扫/.kavi/project.json', JSON.stringify({ id: 's' }));
    const shelf = await loadShelfEntries();
    expect(shelf).toEqual({
      entries: [e('a', '长夜', '/书/长夜'), e('b', '别', '/书/别'), e('s', '扫', '/home/writer/DA-ZUVO/扫'), e('c', '近', '/书/近')],
      warning: SHELF_WARNINGS.recentUnreadable,
    });
    expect(loadBookshelfIndex()).toEqual(shelf!.entries);
  });

  it('a newer index is warned about and left alone while the other sources still show', async () => {
    const stored = JSON.stringify({ schemaVersion: 2, projects: [] });
    localStorage.setItem(BOOKSHELF_INDEX_KEY, stored);
    await (await getAppStateStore()).set('recentProjects', [e('c', '近', '/书/近')]);
    const shelf = await loadShelfEntries();
    expect(shelf!.entries).toEqual([e('c', '近', '/书/近')]);
    expect(shelf!.warning).toBe(BOOKSHELF_TEXT.versionUnsupported);
    expect(localStorage.getItem(BOOKSHELF_INDEX_KEY)).toBe(stored);
  });
});

describe('character count', () => {
  it('adds the chapters from the catalogue, unreadable ones as nothing, reading no chapter; a failed catalogue fails the count', async () => {
    bridge.catalogueFacts = catalogueRowFacts;
    bridge.put('/书/长夜/wiki/chapters/第1章.md', '# 第一章\n\n夜色 很深。');
    bridge.put('/书/长夜/wiki/chapters/卷一/第2章.MD', '---\ntitle: x\n---\n雪。');
    bridge.put('/书/长夜/wiki/chapters/附注.txt', '不算');
    bridge.put('/书/长夜/wiki/人物/林风.md', '不是章节');
    const real = bridge.catalogueFacts;
    bridge.catalogueFacts = (rel, text) => (rel.endsWith('第3章.md') ? [null, null, null, null, null, [], [], [], [], [], true] : real(rel, text));
    bridge.put('/书/长夜/wiki/chapters/第3章.md', '坏了的一章');
    expect(await countProjectCharacters('/书/长夜')).toBe(7);
    expect(bridge.commands('catalogue_snapshot').map((c) => c.args)).toEqual([{ projectPath: '/书/长夜', folder: 'wiki/chapters' }]);
    expect(bridge.count('read_file') + bridge.count('read_files')).toBe(0);
    bridge.failWhen('catalogue_snapshot', () => '项目文件夹不存在');
    await expect(countProjectCharacters('/书/长夜')).rejects.toBe('项目文件夹不存在');
  });

  it('the novel whose catalogue the page follows is counted from it with the page’s last write, the others from a snapshot', async () => {
    bridge.catalogueFacts = catalogueRowFacts;
    bridge.put('/书/长夜/wiki/chapters/第1章.md', '一二三');
    bridge.put('/书/短歌/wiki/chapters/第1章.md', '四五');
    await ensureCatalogue('/书/长夜');
    // Written by the page (the chapter the editor left): the count waits for the catalogue to hold it.
    await writeFileAtomic('/书/长夜/wiki/chapters/第1章.md', '一二三四五六');
    expect(await countProjectCharacters('/书/长夜')).toBe(6);
    expect(await countProjectCharacters('/书/短歌')).toBe(2);
    expect(bridge.commands('catalogue_snapshot').map((c) => c.args)).toEqual([{ projectPath: '/书/长夜' }, { projectPath: '/书/短歌', folder: 'wiki/chapters' }]);
    closeCatalogue();
    expect(await countProjectCharacters('/书/长夜')).toBe(6);
    expect(bridge.commands('catalogue_snapshot').at(-1)!.args).toEqual({ projectPath: '/书/长夜', folder: 'wiki/chapters' });
  });

  it('the followed novel is counted without another pull once the pull after the page’s last write has ended', async () => {
    bridge.catalogueFacts = catalogueRowFacts;
    bridge.put('/书/长夜/wiki/chapters/第1章.md', '一二三');
    await ensureCatalogue('/书/长夜');
    await writeFileAtomic('/书/长夜/wiki/chapters/第1章.md', '一二三四');
    await vi.waitFor(() => expect(chapterCharacterTotal(useCatalogueStore.getState().data!)).toBe(4));
    const pulls = bridge.count('catalogue_changes');
    // The novel's own stores (its keyword index) hold no chapter.
    await writeFileAtomic('/书/长夜/.kavi/keyword-index/00.json', '{}');
    expect(await countProjectCharacters('/书/长夜')).toBe(4);
    expect(bridge.count('catalogue_changes')).toBe(pulls);
    // Nor does it wait for a pull another view started meanwhile.
    bridge.holdCommands.add('catalogue_changes');
    const another = catalogueUpToDate('/书/长夜');
    await vi.waitFor(() => expect(bridge.count('catalogue_changes')).toBe(pulls + 1));
    expect(await countProjectCharacters('/书/长夜')).toBe(4);
    bridge.holdCommands.clear();
    bridge.release();
    await another;
    // A chapter written since is in the count, its pull still in flight or not.
    await writeFileAtomic('/书/长夜/wiki/chapters/第2章.md', '五六');
    expect(await countProjectCharacters('/书/长夜')).toBe(6);
    await writeFileAtomic('/书/长夜/wiki/chapters/第3章.md', '七');
    await vi.waitFor(() => expect(chapterCharacterTotal(useCatalogueStore.getState().data!)).toBe(7));
    expect(await countProjectCharacters('/书/长夜')).toBe(7);
  });
});
