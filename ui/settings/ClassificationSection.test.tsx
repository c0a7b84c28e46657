import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '../platform';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import { resetFileServiceForTests } from '../project/fs';
import { initialWikiState, useWikiStore } from '../project/wiki-store';
import { generateDefaultClassificationMarkdown } from '../context';
import { ClassificationSection } from './ClassificationSection';

const P = '/books/长夜';
const FILE = `${P}/classification/classification.md`;
let bridge: FakeBridge;

beforeEach(() => {
  bridge = new FakeBridge();
  setTransport(bridge);
  resetFileServiceForTests();
  bridge.mkdirs(P);
  useWikiStore.setState({ ...initialWikiState(), project: { id: 'p1', name: '长夜', path: P } });
});
afterEach(() => cleanup());

const status = () => screen.getByRole('status');

describe('classification settings', () => {
  it('asks for a novel when none is open', () => {
    useWikiStore.setState({ project: null });
    render(<ClassificationSection />);
    expect(screen.getByText('请先打开一部小说')).toBeTruthy();
  });

  it('creates the file, then refuses to save an edit without the route block and keeps the file', async () => {
    render(<ClassificationSection />);
    await waitFor(() => expect(status().textContent).toBe('尚未创建分类规则文件'));
    fireEvent.click(screen.getByRole('button', { name: '创建分类规则' }));
    await waitFor(() => expect(screen.getByText('分类规则有效')).toBeTruthy());
    expect(bridge.text(FILE)).toBe(generateDefaultClassificationMarkdown());

    const editor = screen.getByLabelText('资料分类规则');
    fireEvent.change(editor, { target: { value: generateDefaultClassificationMarkdown().replace('<!-- AUTO-GENERATED-ROUTE:END -->', '') } });
    fireEvent.click(screen.getByRole('button', { name: '保存规则' }));
    expect(screen.getByRole('alert').textContent).toBe('格式错误：请保留自动生成路由区块，并至少包含一条有效路由规则');
    expect(bridge.text(FILE)).toBe(generateDefaultClassificationMarkdown());
  });

  it('saves a valid edit, reports a damaged file and restores the defaults', async () => {
    bridge.put(FILE, '乱写的内容');
    render(<ClassificationSection />);
    await waitFor(() => expect(status().textContent).toBe('分类规则读取失败：classification.md 格式不正确，无法解析'));
    fireEvent.click(screen.getByRole('button', { name: '恢复默认' }));
    await waitFor(() => expect(bridge.text(FILE)).toBe(generateDefaultClassificationMarkdown()));
    await waitFor(() => expect(screen.getByText('分类规则有效')).toBeTruthy());

    const edited = generateDefaultClassificationMarkdown().replace('- 修订反馈 (`revision`)', '- 无');
    fireEvent.change(screen.getByLabelText('资料分类规则'), { target: { value: edited } });
    fireEvent.click(screen.getByRole('button', { name: '保存规则' }));
    await waitFor(() => expect(bridge.text(FILE)).toBe(edited));
  });

  it('offers the upgrade for an old file and adds the missing routes', async () => {
    const old = generateDefaultClassificationMarkdown().replace('classification-version:1.0.0', 'classification-version:0.9.0');
    bridge.put(FILE, old.replace(/### 一般对话[\s\S]*?(?=<!-- AUTO-GENERATED-ROUTE:END -->)/, ''));
    render(<ClassificationSection />);
    await waitFor(() => expect(status().textContent).toBe('分类规则需要升级到新格式'));
    fireEvent.click(screen.getByRole('button', { name: '升级规则' }));
    await waitFor(() => expect(bridge.text(FILE)).toContain('### 一般对话 (`general_chat`)'));
    expect(bridge.text(FILE)).toContain('classification-version:1.0.0');
  });
});
