import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../platform';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import { useWikiStore } from '../project/wiki-store';

const calls = vi.hoisted(() => ({ wiki: [] as unknown[][], plot: [] as unknown[][] }));
vi.mock('./search', async (orig) => {
  const real = (await orig()) as typeof import('./search');
  return {
    ...real,
    searchWiki: async (...args: unknown[]) => {
      calls.wiki.push(args);
      return real.searchWiki(args[0] as string, args[1] as string, { ...(args[2] as object), includeVector: false, rerank: false });
    },
  };
});
vi.mock('./search-adapter', async (orig) => ({
  ...((await orig()) as object),
  searchPlot: async (...args: unknown[]) => {
    calls.plot.push(args);
    return [{ type: 'vector', path: '/books/长夜/wiki/entities/灵脉.md', title: '灵脉', snippet: '大地之下', relevance: 0.03 }];
  },
}));

import { useKeywordIndexProgress } from './keyword-index';
import { jumpToImageSource, SearchView } from './SearchView';
import { SearchHistoryPanel } from './SearchHistoryPanel';
import { displayableImage, highlightPieces, imageHits, imagePath, loadSearchHistory, rememberQuery, type ResultRow } from './search-view-model';

const P = '/books/长夜';
let bridge: FakeBridge;

beforeEach(() => {
  window.localStorage.clear();
  calls.wiki = [];
  calls.plot = [];
  bridge = new FakeBridge();
  setTransport(bridge);
  bridge.mkdirs(`${P}/wiki/entities`);
  useWikiStore.setState({ project: { id: 'p1', name: '长夜', path: P }, novelMode: true, searchHistory: [], searchTrigger: null, activeView: 'search' });
});

afterEach(cleanup);

describe('search history', () => {
  it('keeps one entry per query, newest first, at most 20', () => {
    rememberQuery('p1', '林风');
    rememberQuery('p1', '苏晴');
    rememberQuery('p1', ' 林风 ');
    expect(loadSearchHistory('p1')).toEqual(['林风', '苏晴']);
    for (let i = 0; i < 20; i++) rememberQuery('p1', `q${i}`);
    const list = loadSearchHistory('p1');
    expect(list).toHaveLength(20);
    expect(list[0]).toBe('q19');
    expect(list).not.toContain('苏晴');
    expect(useWikiStore.getState().searchHistory).toEqual(list);
  });

  it.each([['{"a":1}'], ['[1,2]'], ['["", "x"]'], ['not json']])('reads a stored %s as empty', (raw) => {
    window.localStorage.setItem('kavi_search_history_p1', raw);
    expect(loadSearchHistory('p1')).toEqual([]);
  });
});

describe('image hits and highlighting', () => {
  const row = (path: string, images: Array<{ url: string; alt: string }>): ResultRow => ({ path, title: path, snippet: '', titleMatch: true, score: 1, images });

  it('shows an image used on two pages once, for the first page, matching alts first', () => {
    const hits = imageHits([row('a', [{ url: 'x.png', alt: '城门' }, { url: 'y.png', alt: '林风的剑' }]), row('b', [{ url: 'y.png', alt: '剑' }])], '林风');
    expect(hits.map((h) => [h.url, h.sourcePath, h.altMatchesQuery])).toEqual([
      ['y.png', 'a', true],
      ['x.png', 'a', false],
    ]);
    expect(imageHits([row('a', [{ url: 'x', alt: 'y' }])], '  ')).toEqual([]);
  });

  it('marks tokens case-insensitively and escapes pattern characters', () => {
    expect(highlightPieces('Lin (feng) 林风', 'lin (feng)')).toEqual([
      { text: 'Lin', mark: true },
      { text: ' (', mark: false },
      { text: 'feng', mark: true },
      { text: ') 林风', mark: false },
    ]);
    expect(highlightPieces('a+b', 'a+b').filter((p) => p.mark).map((p) => p.text)).toEqual(['a+b']);
  });

  it.each([
    ['a Chinese query marks its words, never its single characters', '一个少年，林风剑法一出', '林风剑法', ['林风剑法']],
    ['a word of the query found alone is marked', '他的剑法很快，一招制敌', '林风剑法', ['剑法']],
    ['a one-character query is still marked', '一个少年', '一', ['一']],
  ])('%s', (_name, text, query, marked) => {
    expect(highlightPieces(text, query).filter((p) => p.mark).map((p) => p.text)).toEqual(marked);
  });

  it.each([
    ['data:image/png;base64,AAAA', 'data:image/png;base64,AAAA'],
    ['https://evil.example/x.svg', null],
    ['../../../../etc/x.svg', null],
    ['img/a.png', null],
  ])('loads %s as %s', async (url, want) => {
    expect(await displayableImage(url, `${P}/wiki/entities/a.md`, P)).toBe(want);
  });

  it('reads a project image into a data URL, and nothing that is not an image', async () => {
    bridge.on('read_file_as_base64', (a) => (String(a.path).endsWith('.svg') ? { base64: 'PHN2Zy8+', mimeType: 'image/svg+xml' } : { base64: 'eA==', mimeType: 'application/octet-stream' }));
    expect(imagePath('img/map.svg', `${P}/wiki/entities/a.md`)).toBe(`${P}/wiki/entities/img/map.svg`);
    expect(await displayableImage('img/map.svg', `${P}/wiki/entities/a.md`, P)).toBe('data:image/svg+xml;base64,PHN2Zy8+');
    expect(bridge.commands('read_file_as_base64').map((c) => c.args.path)).toEqual([`${P}/wiki/entities/img/map.svg`]);
    expect(await displayableImage('notes.txt', `${P}/wiki/entities/a.md`, P)).toBeNull();
  });
});

describe('the view', () => {
  const search = async (q: string) => {
    const input = screen.getByLabelText('搜索书内内容');
    fireEvent.change(input, { target: { value: q } });
    fireEvent.keyDown(input, { key: 'Enter' });
  };

  it('runs the knowledge search without vectors or rerank with only 关键词, and the mixed search once 向量 is on', async () => {
    bridge.put(`${P}/wiki/entities/林风.md`, '# 林风\n\n<b>林风</b>推开城门。');
    render(<SearchView onOpenFile={() => undefined} />);
    expect(screen.getByText('按回车键搜索')).toBeTruthy();
    await search('林风');
    await screen.findByText('1 页');
    expect(calls.wiki.at(-1)?.[2]).toEqual({ topK: 20, rerank: false, includeVector: false });
    expect(screen.getByText('entities/林风.md')).toBeTruthy();
    // the page text is shown as text, never as markup
    expect(document.querySelector('.kv-search-row-snippet b')).toBeNull();

    fireEvent.click(screen.getByRole('button', { name: '向量' }));
    await search('灵脉');
    await screen.findByText('entities/灵脉.md');
    expect(calls.plot.at(-1)?.[2]).toMatchObject({ includeKeyword: true, includeVector: true });

    fireEvent.click(screen.getByRole('button', { name: '关键词' }));
    fireEvent.click(screen.getByRole('button', { name: '向量' }));
    await search('空');
    await screen.findByText(/未找到相关剧情/);
  });

  it('shows how far the open novel’s keyword index is while it is built, and nothing for another novel', () => {
    useKeywordIndexProgress.setState({ projectPath: '/books/别的书', done: 400, total: 12000 });
    render(<SearchView onOpenFile={() => undefined} />);
    expect(screen.queryByText(/正在建立关键词索引/)).toBeNull();
    act(() => useKeywordIndexProgress.setState({ projectPath: P, done: 800, total: 12000 }));
    expect(screen.getByRole('status').textContent).toBe('正在建立关键词索引（800/12000）…');
    act(() => useKeywordIndexProgress.setState({ projectPath: null, done: 0, total: 0 }));
    expect(screen.queryByText(/正在建立关键词索引/)).toBeNull();
  });

  it('says when the list is cut at the twenty most relevant pages', async () => {
    for (let i = 1; i <= 25; i++) bridge.put(`${P}/wiki/entities/城${i}.md`, `# 城${i}\n\n城门`);
    render(<SearchView onOpenFile={() => undefined} />);
    await search('城门');
    await screen.findByText('20 页（只列出最相关的 20 页）');
    expect(document.querySelectorAll('.kv-search-row-snippet').length).toBe(20);
  });

  it('reruns a history entry from the sidebar', async () => {
    rememberQuery('p1', '城门');
    bridge.put(`${P}/wiki/entities/城.md`, '城门');
    render(
      <>
        <SearchHistoryPanel />
        <SearchView onOpenFile={() => undefined} />
      </>,
    );
    await act(async () => {
      fireEvent.click(screen.getByRole('button', { name: '城门' }));
    });
    await waitFor(() => expect((screen.getByLabelText('搜索书内内容') as HTMLInputElement).value).toBe('城门'));
    await screen.findByText('1 页');
    expect(useWikiStore.getState().searchTrigger).toBeNull();
  });

  it('brings the stored history of a project that opens', async () => {
    const { memoryArea } = await import('./index');
    window.localStorage.setItem('kavi_search_history_p2', JSON.stringify(['旧问题']));
    useWikiStore.setState({ project: null, searchHistory: [] });
    const stop = memoryArea.whileMounted!() as () => void;
    useWikiStore.setState({ project: { id: 'p2', name: '旧书', path: '/books/旧书' } });
    stop();
    expect(useWikiStore.getState().searchHistory).toEqual(['旧问题']);
  });

  it('shows the empty history text', () => {
    render(<SearchHistoryPanel />);
    expect(screen.getByText('暂无历史搜索')).toBeTruthy();
  });
});

describe('jumping from a picture', () => {
  it('opens the imported document the picture came from, else the page holding it', async () => {
    bridge.put(`${P}/raw/sources/第一卷/第一卷.docx`, 'x');
    const page = `${P}/wiki/sources/第一卷.md`;
    expect(await jumpToImageSource({ path: page, scrollImageSrc: 'media/第一卷/img-1.png' }, P)).toEqual({
      path: `${P}/raw/sources/第一卷/第一卷.docx`,
      scrollImageSrc: `${P}/wiki/media/第一卷/img-1.png`,
    });
    const other = { path: page, scrollImageSrc: 'media/第二卷/img-1.png' };
    expect(await jumpToImageSource(other, P)).toEqual(other);
    expect(await jumpToImageSource(other, null)).toEqual(other);
  });
});
