import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { LlmConfig, ProviderConfig } from '../llm/types';
import { installFakeFiles } from '../project/test-support/fake-files';
import { initialWikiState, useWikiStore } from '../project/wiki-store';
import { DefaultModelsSection } from './DefaultModelsSection';

// The row's test answers at once; what matters is how its result reads after a save.
vi.mock('./model-tests', async (load) => ({ ...(await load<typeof import('./model-tests')>()), testConnection: vi.fn(async () => ({ ok: true, message: 'ok' })) }));

const base: LlmConfig = { provider: 'openai', apiKey: 'main-key', model: 'gpt-main' };
const map: Record<string, ProviderConfig> = { openai: { enabled: true, apiKey: 'k-openai', savedModels: [{ id: 's1', name: '', model: 'gpt-5.5', createdAt: 1 }] } };

beforeEach(() => {
  installFakeFiles();
  useWikiStore.setState({ ...initialWikiState(), providerConfigs: map as never, llmConfig: base as never, aiChatModel: '', project: { id: 'p1', name: '长夜', path: '/书/长夜' } as never });
});
afterEach(cleanup);

describe('a role test and the save after it', () => {
  it('drops 本次选择尚未保存 once the choice is saved', async () => {
    render(<DefaultModelsSection />);
    fireEvent.change(screen.getByRole('combobox', { name: '审稿模型' }), { target: { value: 'openai/gpt-5.5' } });
    const row = document.querySelector('[data-ui-role="reviewModel"]')!;
    fireEvent.click(row.querySelector('button')!);
    await screen.findByText('测试通过：gpt-5.5。本次选择尚未保存。');
    fireEvent.click(screen.getByRole('button', { name: '保存设置' }));
    await screen.findByText('模型选择已保存，将用于下一次请求。');
    expect(row.querySelector('.model-status')!.textContent).toBe('测试通过：gpt-5.5。');
  });

  it('a test of a saved choice says it changed nothing', async () => {
    useWikiStore.setState({ novelConfig: { ...useWikiStore.getState().novelConfig, reviewModel: 'openai/gpt-5.5' } });
    render(<DefaultModelsSection />);
    const row = document.querySelector('[data-ui-role="reviewModel"]')!;
    fireEvent.click(row.querySelector('button')!);
    expect(await screen.findByText('测试通过：gpt-5.5。未改变聊天模型。')).toBeTruthy();
  });
});
