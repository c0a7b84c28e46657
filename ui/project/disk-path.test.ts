import { describe, expect, it } from 'vitest';
import { pathOnDisk } from './disk-path';

const P = '/home/writer/写作/长夜';

describe('pathOnDisk', () => {
  it.each([
    ['a page of the project', `${P}/wiki/chapters/第1章.md`, P, `${P}/KZ/chapters/第1章.md`],
    ['the knowledge folder itself', `${P}/wiki`, P, `${P}/KZ`],
    ['a project path given with a trailing slash and backslashes', 'C:\\书\\长夜\\wiki\\memory\\人物.md', 'C:/书/长夜/', 'C:/书/长夜/KZ/memory/人物.md'],
    ['a project-relative page', 'wiki/outlines/大纲.md', null, 'KZ/outlines/大纲.md'],
    ['a relative page written with ./', './wiki/chapters/第2章.md', P, 'KZ/chapters/第2章.md'],
    ['a working file outside the knowledge folder', `${P}/.kavi/simulations/a.json`, P, `${P}/.kavi/simulations/a.json`],
    ['a folder named wiki above the project', '/home/wiki/长夜/wiki/a.md', '/home/wiki/长夜', '/home/wiki/长夜/KZ/a.md'],
    ['a path of another project', '/home/writer/写作/别的书/wiki/a.md', P, '/home/writer/写作/别的书/wiki/a.md'],
    ['an absolute path without a known project', `${P}/wiki/a.md`, null, `${P}/wiki/a.md`],
    ['a page whose name begins with wiki', `${P}/wikipedia/a.md`, P, `${P}/wikipedia/a.md`],
    ['a web address', 'https://example.com/wiki/a', P, 'https://example.com/wiki/a'],
  ])('%s', (_name, path, project, shown) => {
    expect(pathOnDisk(path, project)).toBe(shown);
  });
});
