import { describe, expect, it } from 'vitest';
import {
  getFileName,
  getFileStem,
  getRelativePath,
  isAbsolutePath,
  isChapterPathInProject,
  isPathInside,
  joinPath,
  normalizeComparablePath,
  normalizePath,
} from './path-utils';

describe('path helpers', () => {
  it.each([
    ['normalizePath', normalizePath('C:\\a\\b\\'), 'C:/a/b/'],
    ['normalizeComparablePath', normalizeComparablePath('C:\\a\\b\\\\'), 'C:/a/b'],
    ['normalizeComparablePath of a run of slashes', normalizeComparablePath('/书/长夜///'), '/书/长夜'],
    ['normalizeComparablePath of a path without a trailing separator', normalizeComparablePath('/书/长夜/wiki/第1章.md'), '/书/长夜/wiki/第1章.md'],
    ['normalizeComparablePath of the root alone', normalizeComparablePath('/'), ''],
    ['joinPath with a trailing separator', joinPath('C:\\x\\', 'y'), 'C:/x/y'],
    ['joinPath collapses runs', joinPath('/home//u/', '/wiki/', 'a.md'), '/home/u/wiki/a.md'],
    ['getFileName', getFileName('D:\\书\\第1章.md'), '第1章.md'],
    ['getFileStem of a dot file', getFileStem('/p/.gitignore'), '.gitignore'],
    ['getFileStem of two extensions', getFileStem('a.b.md'), 'a.b'],
    ['getFileStem without extension', getFileStem('/p/README'), 'README'],
    ['getRelativePath inside', getRelativePath('C:\\N\\A\\wiki\\x.md', 'C:/N/A/'), 'wiki/x.md'],
    ['getRelativePath outside', getRelativePath('C:\\N\\B\\x.md', 'C:/N/A'), 'C:/N/B/x.md'],
    ['getRelativePath of a sibling with a shared prefix', getRelativePath('/n/ab/x', '/n/a'), '/n/ab/x'],
  ])('%s', (_name, actual, expected) => {
    expect(actual).toBe(expected);
  });

  it.each([
    ['/home/u', true],
    ['C:\\x', true],
    ['c:/x', true],
    ['C:relative', false],
    ['\\\\server\\share', true],
    ['//server/share', true],
    ['relative/path', false],
    ['', false],
  ])('isAbsolutePath(%j) is %s', (path, expected) => {
    expect(isAbsolutePath(path)).toBe(expected);
  });

  it.each([
    ['C:\\N\\A\\wiki', 'C:/N/A/', true],
    ['C:/N/A', 'C:\\N\\A', true],
    ['C:/N/AB/x', 'C:/N/A', false],
    ['C:/n/a/x', 'C:/N/A', false],
    ['', 'C:/N/A', false],
    ['C:/N/A', '', false],
  ])('isPathInside(%j, %j) is %s', (path, folder, expected) => {
    expect(isPathInside(path, folder)).toBe(expected);
  });

  it.each([
    ['/p/长夜/wiki/chapters/第1章.MD', true],
    ['/p/长夜/wiki/chapters/卷一/第1章.md', true],
    ['/p/长夜/wiki/outlines/第1章.md', false],
    ['/p/长夜/wiki/chapters/notes.txt', false],
    ['/p/长夜2/wiki/chapters/a.md', false],
  ])('isChapterPathInProject(%j)', (path, expected) => {
    expect(isChapterPathInProject(path, '/p/长夜/')).toBe(expected);
  });
});
