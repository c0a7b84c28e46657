import { cleanup, render } from '@testing-library/react';
import Markdown from 'react-markdown';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ChatMarkdown, chatMarkdownComponents } from './ChatMarkdown';
import { prepareChatMarkdown } from './chat-markdown-prepare';
import { CHAT_REHYPE_PLUGINS, CHAT_REMARK_PLUGINS, CHAT_TREE_CACHE_ENTRIES, chatProcessor, chatTree } from './chat-markdown-render';
import { StreamingMarkdown } from './StreamingMarkdown';

afterEach(() => {
  cleanup();
  vi.restoreAllMocks();
});

// What each reply looked like when every message built its own renderer: the shared pipeline must
// draw the very same elements.
function renderedByOwnProcessor(text: string): string {
  const { container } = render(
    <Markdown remarkPlugins={CHAT_REMARK_PLUGINS} rehypePlugins={CHAT_REHYPE_PLUGINS} urlTransform={(url) => url} components={chatMarkdownComponents(null)}>
      {prepareChatMarkdown(text)}
    </Markdown>,
  );
  const html = container.innerHTML;
  cleanup();
  return html;
}

function renderedShared(text: string): string {
  const { container } = render(<ChatMarkdown text={text} />);
  const html = container.querySelector('.kv-chat-markdown')!.innerHTML;
  cleanup();
  return html;
}

const SAMPLES: Array<[string, string]> = [
  ['headings', '# 第一章\n\n## 雨夜\n\n### 小节 *斜体*\n\n正文一段。'],
  ['lists', '- 林渊\n- **主角：**复仇\n  1. 嵌套一\n  2. 嵌套二\n\n- [x] 已完成\n- [ ] 未完成'],
  ['code', '```ts\nconst a = "<b>";\n```\n\n行内 `code` 与\n\n```\n无语言\n```\n\n~~~python\nprint(1)\n~~~'],
  ['diagram', '```mermaid\ngraph TD; A-->B\n```'],
  ['table', '| 人物 | 年龄 |\n|:--|--:|\n| 林渊 | 17 |\n| 苏晴 | **18** |'],
  ['links', '[点我](https://example.com "标题") <https://auto.example> www.example.org [危险](javascript:alert(1))'],
  ['images', '![封面](images/a.png) ![远程](https://example.com/b.png) ![文件](file:///etc/passwd)'],
  ['wiki links', '见 [[林渊]] 与 [[人物/苏晴|她]]，还有 [[未闭合]'],
  ['math', '行内 $E=mc^2$，箭头 $\\rightarrow$，\n\n$$\n\\int_0^1 x\\,dx\n$$\n\n\\begin{align}a&=b\\end{align}\n\n坏公式 $\\frac{$'],
  ['raw html', '<div onclick="x">块</div>\n\n文字 <script>alert(1)</script> <img src=x onerror=alert(1)> <!-- 注释 -->'],
  ['gfm extras', '~~删除~~ 脚注[^1]\n\n[^1]: 注脚内容\n\n> 引用 **加粗**\n> 第二行\n\n---'],
  ['cjk emphasis', '他叫**林渊（化名）**吧，宗门**「天规」**不可违，价格 ** 不变 **'],
  ['empty', ''],
];

describe('shared reply renderer', () => {
  it.each(SAMPLES)('draws %s as a renderer of its own would', (_name, text) => {
    const expected = renderedByOwnProcessor(text);
    expect(expected.length).toBeGreaterThan(text ? 20 : -1);
    expect(renderedShared(text)).toBe(expected);
  });

  it('parses a settled reply once, however often it is drawn or reopened', () => {
    const parse = vi.spyOn(chatProcessor(), 'parse');
    const text = '## 回顾\n\n- 一次解析 ' + Math.random();
    const view = render(<ChatMarkdown text={text} />);
    view.rerender(<ChatMarkdown text={text} />);
    view.unmount();
    render(<ChatMarkdown text={text} />);
    expect(parse).toHaveBeenCalledTimes(1);
    render(<ChatMarkdown text={text + '改'} />);
    expect(parse).toHaveBeenCalledTimes(2);
  });

  it('does not keep the block still being streamed, but keeps the finished ones', () => {
    const parse = vi.spyOn(chatProcessor(), 'parse');
    const done = '第一段 ' + Math.random() + '\n\n';
    const growing = '第二段正在';
    const view = render(<StreamingMarkdown text={done + growing} />);
    expect(parse).toHaveBeenCalledTimes(2);
    view.unmount();
    render(<StreamingMarkdown text={done + growing} />);
    // The finished block comes from the kept trees; the growing one is parsed again.
    expect(parse).toHaveBeenCalledTimes(3);
  });

  it('keeps a bounded number of trees, dropping the least recently shown', () => {
    const parse = vi.spyOn(chatProcessor(), 'parse');
    const tag = String(Math.random());
    const first = chatTree(`最早 ${tag}`, true);
    for (let i = 0; i < CHAT_TREE_CACHE_ENTRIES - 1; i++) chatTree(`填充 ${tag} ${i}`, true);
    expect(chatTree(`最早 ${tag}`, true)).toBe(first);
    // "最早" was just used again, so the next one pushes out the oldest filler instead.
    chatTree(`再多一条 ${tag}`, true);
    const before = parse.mock.calls.length;
    expect(chatTree(`最早 ${tag}`, true)).toBe(first);
    expect(parse.mock.calls.length).toBe(before);
    chatTree(`填充 ${tag} 0`, true);
    expect(parse.mock.calls.length).toBe(before + 1);
  });
});
