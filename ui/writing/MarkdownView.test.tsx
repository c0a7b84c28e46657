import { cleanup, fireEvent, render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { initialWikiState, useWikiStore } from '../project/wiki-store';
import { MarkdownView } from './MarkdownView';
import { prepareMarkdown } from './markdown-prepare';

const opener = vi.hoisted(() => ({ openUrl: vi.fn(async () => undefined) }));
vi.mock('../platform/opener', () => opener);

const P = '/books/雪夜';

beforeEach(() => {
  useWikiStore.setState({ ...initialWikiState(), project: { id: 'p', name: '雪夜', path: P } });
  useWikiStore.getState().setFileTree([
    { name: 'wiki', path: `${P}/wiki`, is_dir: true, children: [{ name: 'characters', path: `${P}/wiki/characters`, is_dir: true, children: [{ name: '林渊.md', path: `${P}/wiki/characters/林渊.md`, is_dir: false }] }] },
  ]);
  opener.openUrl.mockClear();
});
afterEach(cleanup);

const html = (body: string, zones = false) => render(<MarkdownView body={body} highlightHandcraftZones={zones} />).container;

describe('hand-made blank zones', () => {
  it('quotes every line of the zone and leaves the next heading outside', () => {
    const text = '### 作者手搓留白（第二幕）\n甲\n\n乙\n### 下一节\n丙';
    expect(prepareMarkdown(text, true)).toBe('> **作者手搓留白**：以下内容需要你手工填充，AI 不会代写\n> 甲\n>\n> 乙\n### 下一节\n丙');
    const c = html(text, true);
    const quote = c.querySelector('blockquote')!;
    expect(quote.textContent).toContain('甲');
    expect(quote.textContent).toContain('乙');
    expect(quote.textContent).not.toContain('下一节');
    expect(c.querySelector('h3')?.textContent).toBe('下一节');
    expect(html(text, false).querySelector('blockquote')).toBeNull();
  });
});

describe('wiki links', () => {
  it('renders [[林渊|主角]] as a link that selects the page; inside a code span it stays as written', () => {
    const c = html('见 [[林渊|主角]]，还有 `[[林渊]]`。');
    const link = c.querySelector('a')!;
    expect(link.textContent).toBe('主角');
    expect(c.querySelector('code')?.textContent).toBe('[[林渊]]');
    fireEvent.click(link);
    expect(useWikiStore.getState().selectedFile).toBe(`${P}/wiki/characters/林渊.md`);
    expect(opener.openUrl).not.toHaveBeenCalled();
  });

  it('an unknown page selects nothing', () => {
    fireEvent.click(html('[[无此人]]').querySelector('a')!);
    expect(useWikiStore.getState().selectedFile).toBeNull();
  });
});

describe('untrusted markup', () => {
  it.each([
    ['<img src=x onerror="window.__pwned=1">', 'img'],
    ['<script>window.__pwned=1</script>', 'script'],
    ['<iframe src="https://x"></iframe>', 'iframe'],
  ])('%s leaves no %s element', (body, tag) => {
    const c = html(`前\n\n${body}\n\n后`);
    expect(c.querySelector(tag)).toBeNull();
    expect(c.innerHTML).not.toContain('onerror');
  });

  it('drops javascript: links and opens web links only through the opener', () => {
    const c = html('[坏](javascript:alert(1)) [好](https://example.com/a) [信](mailto:a@b.c)');
    const anchors = [...c.querySelectorAll('a')];
    expect(anchors.map((a) => a.getAttribute('href'))).toEqual(['https://example.com/a', 'mailto:a@b.c']);
    expect(c.textContent).toContain('坏');
    fireEvent.click(anchors[0]);
    expect(opener.openUrl).toHaveBeenCalledWith('https://example.com/a');
  });

  it.each([
    ['<span style="color:#ff0000">红</span>', 'span[style]', 'color: #ff0000'],
    ['<u>线</u>', 'u', null],
    ['==亮==', 'mark', null],
    ['<sup>上</sup>和<sub>下</sub>', 'sup', null],
    ['<p style="text-align:center">中</p>', 'span.kv-md-align', 'text-align: center'],
  ])('turns %s into a mark', (body, selector, style) => {
    const el = html(body).querySelector(selector) as HTMLElement | null;
    expect(el).not.toBeNull();
    if (style) expect(el!.getAttribute('style')?.replace(/:\s*/g, ': ')).toContain(style);
  });

  it('does not interpret a colour with fewer than six digits, nor event attributes in marks', () => {
    const c = html('<span style="color:#ff00">红</span> <u onclick="x()">线</u>');
    expect(c.querySelector('span[style]')).toBeNull();
    expect(c.querySelector('u')?.getAttribute('onclick')).toBeNull();
    expect(c.querySelector('u')?.textContent).toBe('线');
  });

  it('renders tables and math', () => {
    const c = html('| a | b |\n|---|---|\n| 1 | 2 |\n\n$x^2$');
    expect(c.querySelectorAll('td')).toHaveLength(2);
    expect(c.querySelector('.katex')).not.toBeNull();
  });

  it('keeps the written image source and loads local images through the file route', () => {
    const img = html('![图](./images/a.png) ![封](<./images/封 面.png>)').querySelector('img')!;
    expect(html('![封](<./images/封 面.png>)').querySelector('img')!.getAttribute('data-mdsrc')).toBe('./images/封 面.png');
    expect(img.getAttribute('data-mdsrc')).toBe('./images/a.png');
    expect(img.getAttribute('src')).toContain(encodeURIComponent(`${P}/wiki/images/a.png`));
  });
});
