import { afterEach, describe, expect, it } from 'vitest';
import { setTransport, type Transport } from './index';
import { ask, confirm, message, open, save } from './dialog';

interface Call {
  command: string;
  args: Record<string, unknown>;
}

function fakeTransport(kind: 'desktop' | 'loopback', answer: (c: Call) => unknown): { t: Transport; calls: Call[] } {
  const calls: Call[] = [];
  return {
    calls,
    t: {
      kind,
      async invoke<T>(command: string, args: Record<string, unknown> = {}) {
        const c = { command, args };
        calls.push(c);
        const a = answer(c);
        if (a instanceof Error) throw a.message;
        return a as T;
      },
      async listen() {
        return () => undefined;
      },
    },
  };
}

const dialog = () => document.querySelector('[data-testid="kavi-dialog"]');
const click = (id: string) => (document.querySelector(`[data-testid="${id}"]`) as HTMLElement).click();
const tick = () => new Promise((r) => setTimeout(r, 0));

afterEach(() => {
  setTransport(null);
  document.body.replaceChildren();
});

describe('dialogs in the desktop window', () => {
  it('ask the window for a message and count a confirmation only on the OK label', async () => {
    const answers = ['继续', '取消', null];
    const f = fakeTransport('desktop', () => answers.shift());
    setTransport(f.t);
    expect(await confirm('放弃修改？', { title: '提示', okLabel: '继续', cancelLabel: '取消' })).toBe(true);
    expect(await confirm('放弃修改？', { okLabel: '继续', cancelLabel: '取消' })).toBe(false);
    expect(await confirm('放弃修改？')).toBe(false);
    expect(f.calls[0]).toEqual({
      command: 'plugin:dialog|message',
      args: { message: '放弃修改？', title: '提示', kind: 'info', buttons: { ok: '继续', cancel: '取消' } },
    });
    expect(f.calls[2].args.title).toBe('澜笺AI写作');
    expect(f.calls.every((c) => c.command === 'plugin:dialog|message')).toBe(true);
  });

  it('pass file choosers their options and hand back the answer', async () => {
    const f = fakeTransport('desktop', (c) => (c.command === 'plugin:dialog|open' ? ['/a.md', '/b.md'] : '/out.docx'));
    setTransport(f.t);
    const filters = [{ name: '章节文档', extensions: ['md', 'txt'] }];
    expect(await open({ multiple: true, title: '导入章节文件', filters })).toEqual(['/a.md', '/b.md']);
    expect(await save({ defaultPath: '/home/u/书.docx' })).toBe('/out.docx');
    expect(f.calls[0].args).toEqual({ options: { multiple: true, title: '导入章节文件', filters } });
    expect(dialog()).toBeNull();
  });
});

describe('dialogs drawn by the page', () => {
  it('show a message box that resolves when OK is pressed', async () => {
    setTransport(fakeTransport('loopback', () => null).t);
    let done = false;
    const p = message('保存失败：磁盘已满', { title: '错误', kind: 'error' }).then(() => (done = true));
    await tick();
    expect(dialog()?.textContent).toContain('保存失败：磁盘已满');
    expect(dialog()?.querySelector('[data-testid="kavi-dialog-title"]')?.textContent).toBe('错误');
    expect(dialog()?.querySelector('[data-testid="kavi-dialog-cancel"]')).toBeNull();
    expect(done).toBe(false);
    click('kavi-dialog-ok');
    await p;
    expect(dialog()).toBeNull();
  });

  it('answer questions by the button chosen, and Escape as no', async () => {
    setTransport(fakeTransport('loopback', () => null).t);
    const cases: Array<[() => Promise<boolean>, string | 'Escape', boolean, string]> = [
      [() => confirm('确定删除？'), 'kavi-dialog-ok', true, '确定'],
      [() => confirm('确定删除？'), 'kavi-dialog-cancel', false, '取消'],
      [() => confirm('确定删除？'), 'Escape', false, '确定'],
      [() => ask('提取记忆？'), 'kavi-dialog-ok', true, '是'],
      [() => ask('提取记忆？'), 'kavi-dialog-cancel', false, '否'],
    ];
    for (const [run, action, expected, label] of cases) {
      const p = run();
      await tick();
      const buttons = [...dialog()!.querySelectorAll('button')].map((b) => b.textContent);
      expect(buttons).toContain(label);
      if (action === 'Escape') document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
      else click(action);
      expect(await p).toBe(expected);
      expect(dialog()).toBeNull();
    }
  });

  it('browse folders with list_directory and hand back the chosen file', async () => {
    const f = fakeTransport('loopback', (c) => {
      if (c.command !== 'list_directory') return null;
      if (c.args.path === '/book')
        return [
          { name: '卷一', path: '/book/卷一', is_dir: true },
          { name: 'notes.txt', path: '/book/notes.txt', is_dir: false },
          { name: 'cover.png', path: '/book/cover.png', is_dir: false },
        ];
      return [{ name: '第1章.md', path: '/book/卷一/第1章.md', is_dir: false }];
    });
    setTransport(f.t);
    const p = open({ defaultPath: '/book', filters: [{ name: '文本', extensions: ['txt', 'md'] }] });
    await tick();
    const names = () => [...document.querySelectorAll('[data-testid="kavi-dialog-entry"]')].map((e) => e.textContent);
    expect(names()).toEqual(['📁 卷一', '📄 notes.txt']);
    (document.querySelector('[data-path="/book/卷一"]') as HTMLElement).click();
    await tick();
    expect(names()).toEqual(['📄 第1章.md']);
    (document.querySelector('[data-path="/book/卷一/第1章.md"]') as HTMLElement).click();
    click('kavi-dialog-ok');
    expect(await p).toBe('/book/卷一/第1章.md');
  });

  it('start a chooser without a given path in the home folder', async () => {
    const f = fakeTransport('loopback', (c) => {
      if (c.command === 'plugin:path|resolve_directory') return '/home/u';
      if (c.command === 'list_directory') return c.args.path === '/home/u' ? [{ name: '写作', path: '/home/u/写作', is_dir: true }] : [];
      return null;
    });
    setTransport(f.t);
    const p = open({ directory: true });
    await tick();
    await tick();
    expect(f.calls.filter((c) => c.command === 'list_directory').map((c) => c.args.path)).toEqual(['/home/u']);
    expect(document.querySelector('[data-path="/home/u/写作"]')).not.toBeNull();
    click('kavi-dialog-ok');
    expect(await p).toBe('/home/u');
  });

  it('save a bare file name from home, show where it is, and put a typed folder or name into place', async () => {
    const f = fakeTransport('loopback', (c) => {
      if (c.command === 'plugin:path|resolve_directory') return '/home/u';
      if (c.command !== 'list_directory') return null;
      if (c.args.path === '/home/u') return [{ name: '导出', path: '/home/u/导出', is_dir: true }];
      if (c.args.path === '/home/u/导出') return [];
      return new Error('不是文件夹');
    });
    setTransport(f.t);
    const input = () => document.querySelector('[data-testid="kavi-dialog-path"]') as HTMLInputElement;
    const p = save({ defaultPath: '长夜-章节.docx' });
    await tick();
    await tick();
    expect(document.querySelector('[data-testid="kavi-dialog-folder"]')?.textContent).toBe('当前位置：/home/u');
    expect(input().value).toBe('/home/u/长夜-章节.docx');
    input().value = '/home/u/导出';
    click('kavi-dialog-ok');
    expect(await p).toBe('/home/u/导出/长夜-章节.docx');

    const q = save({ defaultPath: '长夜-章节.txt' });
    await tick();
    await tick();
    input().value = '别名.txt';
    click('kavi-dialog-ok');
    expect(await q).toBe('/home/u/别名.txt');
  });

  it('accept a typed path when folders cannot be listed, and null on cancel', async () => {
    setTransport(fakeTransport('loopback', () => new Error('Command list_directory not found')).t);
    const p = open({ directory: true });
    await tick();
    expect(document.querySelector('[data-testid="kavi-dialog-note"]')?.textContent).not.toBe('');
    const input = document.querySelector('[data-testid="kavi-dialog-path"]') as HTMLInputElement;
    input.value = '/home/u/小说';
    click('kavi-dialog-ok');
    expect(await p).toBe('/home/u/小说');

    const q = save({ defaultPath: '/home/u/书.docx' });
    await tick();
    expect((document.querySelector('[data-testid="kavi-dialog-path"]') as HTMLInputElement).value).toBe('/home/u/书.docx');
    click('kavi-dialog-cancel');
    expect(await q).toBeNull();
  });

  describe('several files', () => {
    const book = (c: Call) => {
      if (c.command !== 'list_directory') return null;
      if (c.args.path === '/book')
        return [
          { name: '卷二', path: '/book/卷二', is_dir: true },
          { name: '第1章.txt', path: '/book/第1章.txt', is_dir: false },
          { name: '第2章.txt', path: '/book/第2章.txt', is_dir: false },
        ];
      if (c.args.path === '/book/卷二') return [{ name: '第3章.txt', path: '/book/卷二/第3章.txt', is_dir: false }];
      return new Error('不是文件夹');
    };
    const input = () => document.querySelector('[data-testid="kavi-dialog-path"]') as HTMLInputElement;
    const pick = (path: string) => (document.querySelector(`[data-path="${path}"]`) as HTMLElement).click();

    it.each([
      { name: 'two picks', steps: ['/book/第1章.txt', '/book/第2章.txt'], want: ['/book/第1章.txt', '/book/第2章.txt'] },
      { name: 'a pick taken back', steps: ['/book/第1章.txt', '/book/第2章.txt', '/book/第1章.txt'], want: ['/book/第2章.txt'] },
      { name: 'picks in two folders', steps: ['/book/第1章.txt', '/book/卷二', '/book/卷二/第3章.txt'], want: ['/book/第1章.txt', '/book/卷二/第3章.txt'] },
    ])('hand back each picked path on its own: $name', async ({ steps, want }) => {
      setTransport(fakeTransport('loopback', book).t);
      const p = open({ multiple: true, defaultPath: '/book' });
      await tick();
      for (const s of steps) {
        pick(s);
        await tick();
      }
      expect(document.querySelector('[data-testid="kavi-dialog-note"]')?.textContent).toBe(`已选 ${want.length} 个文件`);
      click('kavi-dialog-ok');
      expect(await p).toEqual(want);
    });

    it('browse into a typed folder on Enter instead of handing it back as a file', async () => {
      const f = fakeTransport('loopback', book);
      setTransport(f.t);
      const p = open({ multiple: true, defaultPath: '/book' });
      await tick();
      pick('/book/第1章.txt');
      input().value = '/book/卷二';
      input().dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter' }));
      await tick();
      await tick();
      expect(dialog()).not.toBeNull();
      expect(document.querySelector('[data-testid="kavi-dialog-folder"]')?.textContent).toBe('当前位置：/book/卷二');
      pick('/book/卷二/第3章.txt');
      click('kavi-dialog-ok');
      expect(await p).toEqual(['/book/卷二/第3章.txt']);
    });

    it('take a typed file path as the one choice', async () => {
      setTransport(fakeTransport('loopback', book).t);
      const p = open({ multiple: true, defaultPath: '/book' });
      await tick();
      input().value = '/elsewhere/长夜.txt';
      click('kavi-dialog-ok');
      expect(await p).toEqual(['/elsewhere/长夜.txt']);
    });
  });
});
