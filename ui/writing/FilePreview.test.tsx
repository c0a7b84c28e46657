import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { FilePreview } from './FilePreview';
import { frameDocument, previewCsp } from '../project/html-frame';

afterEach(cleanup);

describe('file previews', () => {
  it.each([
    ['/p/a.docx', '暂不支持预览该类型文件'],
    ['/p/archive.tar.gz', '暂不支持预览该类型文件'],
  ])('%s is named but not shown', (path, text) => {
    render(<FilePreview filePath={path} textContent="" />);
    expect(screen.getByText(text)).toBeTruthy();
  });

  it('shows code and data as preformatted text with the language label', () => {
    const { container } = render(<FilePreview filePath="/p/map.xml" textContent="<a>1</a>" />);
    expect(container.querySelector('pre')?.textContent).toBe('<a>1</a>');
    expect(screen.getByText('xml')).toBeTruthy();
    expect(container.querySelector('a')).toBeNull();
  });

  it('opens .htm in the HTML view: a frame that may not run scripts, editable source, save', async () => {
    const onSave = vi.fn(async () => undefined);
    const { container } = render(<FilePreview filePath="/p/page.htm" textContent="<h1>旧</h1><script>alert(1)</script>" onSave={onSave} />);
    const frame = () => container.querySelector('iframe')!;
    expect(frame().getAttribute('sandbox')).toBe('allow-same-origin');
    expect(frame().getAttribute('title')).toBe('HTML 预览');
    expect(frame().getAttribute('srcdoc')).toContain(`content="${previewCsp()}"`);
    expect(screen.getByRole('button', { name: '无修改' })).toHaveProperty('disabled', true);
    fireEvent.click(screen.getByRole('tab', { name: '源码' }));
    fireEvent.change(screen.getByLabelText('HTML 源码'), { target: { value: '<h1>新的标题</h1>' } });
    fireEvent.click(screen.getByRole('tab', { name: '预览' }));
    expect(frame().getAttribute('srcdoc')).toContain('<h1>新的标题</h1>');
    fireEvent.click(screen.getByRole('button', { name: '保存' }));
    expect(onSave).toHaveBeenCalledWith('<h1>新的标题</h1>');
    expect(await screen.findByText('已保存')).toBeTruthy();
  });
});

describe('preview frame documents', () => {
  it('puts the policy first in the head and allows no script, connection or outside image', () => {
    const csp = previewCsp('http://127.0.0.1:4000');
    expect(csp).toBe("default-src 'none'; img-src data: blob: http://127.0.0.1:4000; style-src 'unsafe-inline'");
    const doc = frameDocument('<html><head><title>t</title></head><body>x</body></html>');
    expect(doc.indexOf('Content-Security-Policy')).toBeLessThan(doc.indexOf('<title>'));
    expect(frameDocument('<p>bare</p>').startsWith('<head><meta http-equiv="Content-Security-Policy"')).toBe(true);
  });
});
