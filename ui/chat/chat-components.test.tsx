import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { ChatMarkdown } from './ChatMarkdown';
import { Composer } from './Composer';
import { FileEditCard } from './FileEditCard';
import { lineDuration, LOADING_LINES, LOADING_QUIPS, nextLineIndex, WRITING_TIPS } from './loading-lines';
import { prepareChatMarkdown } from './chat-markdown-prepare';
import { highlightCode } from './highlight';

afterEach(cleanup);

describe('composer', () => {
  function setup(extra: Partial<Parameters<typeof Composer>[0]> = {}) {
    const onSubmit = vi.fn();
    const onAtTrigger = vi.fn();
    render(<Composer value="  写一段雨夜  " tokens={[]} onChange={() => undefined} onTokensChange={() => undefined} onSubmit={onSubmit} onAtTrigger={onAtTrigger} {...extra} />);
    return { onSubmit, onAtTrigger, area: screen.getByLabelText('引用输入框') };
  }

  it('sends the trimmed text on Enter, but not while an input method composes', () => {
    const { onSubmit, area } = setup();
    fireEvent.keyDown(area, { key: 'Enter', isComposing: true });
    fireEvent.keyDown(area, { key: 'Enter', keyCode: 229 });
    expect(onSubmit).not.toHaveBeenCalled();
    fireEvent.keyDown(area, { key: 'Enter', shiftKey: true });
    expect(onSubmit).not.toHaveBeenCalled();
    fireEvent.keyDown(area, { key: 'Enter' });
    expect(onSubmit).toHaveBeenCalledWith('写一段雨夜', []);
  });

  it('opens the picker on "@" and never sends while blocked, naming the reason', () => {
    const { onSubmit, onAtTrigger, area } = setup({ blockedReason: '尚未就绪' });
    fireEvent.keyDown(area, { key: '@' });
    expect(onAtTrigger).toHaveBeenCalledTimes(1);
    fireEvent.keyDown(area, { key: 'Enter' });
    const send = screen.getByRole('button', { name: '发送消息' });
    expect(onSubmit).not.toHaveBeenCalled();
    expect(send).toHaveProperty('disabled', true);
    expect(send.getAttribute('title')).toBe('尚未就绪');
  });
});

describe('file edit card', () => {
  it('cancelling an edit keeps the replacement that was in force', async () => {
    const apply = vi.fn(async (edits: Array<{ filePath: string; search: string; replace: string }>) => edits.map((e) => ({ filePath: e.filePath, success: true })));
    render(<FileEditCard edits={[{ filePath: 'wiki/chapters/a.md', search: '旧', replace: '新' }]} apply={apply} onIgnoreAll={() => undefined} />);
    const edit = () => fireEvent.click(screen.getByRole('button', { name: '编辑 wiki/chapters/a.md' }));
    const box = () => screen.getByLabelText('替换内容');
    edit();
    fireEvent.change(box(), { target: { value: '改过的' } });
    fireEvent.click(screen.getByRole('button', { name: '确认' }));
    edit();
    expect((box() as HTMLTextAreaElement).value).toBe('改过的');
    fireEvent.change(box(), { target: { value: '不要这个' } });
    fireEvent.click(screen.getByRole('button', { name: '取消' }));
    fireEvent.click(screen.getByRole('button', { name: '应用' }));
    await screen.findByText('已处理 1 条修改');
    expect(apply).toHaveBeenCalledWith([{ filePath: 'wiki/chapters/a.md', search: '旧', replace: '改过的' }]);
  });
});

describe('reply markdown', () => {
  it.each([
    ['A $\\rightarrow$ B', 'A → B'],
    ['$\\unknowncmd$ 保留', '$\\unknowncmd$ 保留'],
    ['`$\\rightarrow$`', '`$\\rightarrow$`'],
    ['$\\alpha\n\\quad\\beta$', 'α\n  β'],
    ['见 [[林渊]', '见 [林渊](wikilink:%E6%9E%97%E6%B8%8A)'],
    ['见 [[人物/林渊|他]]', '见 [他](wikilink:%E4%BA%BA%E7%89%A9%2F%E6%9E%97%E6%B8%8A)'],
  ])('prepares %j', (text, prepared) => expect(prepareChatMarkdown(text)).toBe(prepared));

  it('shows links without following them and never interprets HTML', () => {
    const { container } = render(<ChatMarkdown text={'[点我](javascript:alert(1)) <img src=x onerror=alert(1)> <script>x</script>'} />);
    expect(container.querySelector('a')).toBeNull();
    expect(container.querySelector('script')).toBeNull();
    expect(container.querySelector('img')).toBeNull();
    expect(screen.getByText('点我').getAttribute('title')).toBe('javascript:alert(1)');
  });

  // Bold that ends on full-width punctuation followed by a Han letter (or starts on punctuation
  // after one) is what models write in Chinese; plain CommonMark leaves the asterisks on screen.
  it.each([
    ['- **主角：**林渊', ['主角：'], '主角：林渊'],
    ['- **年龄：**17岁', ['年龄：'], '年龄：17岁'],
    ['他叫**林渊（化名）**吧', ['林渊（化名）'], '他叫林渊（化名）吧'],
    ['她喊**“快走”**然后转身', ['“快走”'], '她喊“快走”然后转身'],
    ['宗门**「天规」**不可违', ['「天规」'], '宗门「天规」不可违'],
    ['**主线：**复仇，**支线：**成长', ['主线：', '支线：'], '主线：复仇，支线：成长'],
    ['普通 **加粗** 文字', ['加粗'], '普通 加粗 文字'],
    ['价格 ** 不变 **', [], '价格 ** 不变 **'],
  ])('renders %j with its bold closed', (text, bold, shown) => {
    const { container } = render(<ChatMarkdown text={text} />);
    expect(Array.from(container.querySelectorAll('strong'), (b) => b.textContent)).toEqual(bold);
    expect(container.textContent?.trim()).toBe(shown);
  });

  it('highlights code with escaped text only', () => {
    expect(highlightCode('const a = "<b>"; // x', 'ts')).toBe('<span class="hl-kw">const</span> a = <span class="hl-str">&quot;&lt;b&gt;&quot;</span>; <span class="hl-cm">// x</span>');
    expect(highlightCode('<b>', 'text')).toBe('&lt;b&gt;');
    expect(highlightCode('SELECT 1', 'sql')).toContain('<span class="hl-kw">SELECT</span>');
  });
});

describe('loading lines', () => {
  it('holds the quips before the tips, each line once', () => {
    expect([LOADING_QUIPS.length, WRITING_TIPS.length, LOADING_LINES.length, new Set(LOADING_LINES).size]).toEqual([102, 199, 301, 301]);
    expect(LOADING_LINES[0]).toBe(LOADING_QUIPS[0]);
    expect(LOADING_LINES[102]).toBe(WRITING_TIPS[0]);
  });

  it('never shows the same line twice in a row, whatever the random draw', () => {
    for (const r of [0, 0.5, 0.999999]) {
      for (const current of [0, 150, 300]) expect(nextLineIndex(current, 301, () => r)).not.toBe(current);
    }
    expect(lineDuration('别催。')).toBe(4000 + 3 * 220);
  });
});
