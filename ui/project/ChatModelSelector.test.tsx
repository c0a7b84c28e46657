import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { useWikiStore } from './wiki-store';
import { ChatModelSelector } from './ChatModelSelector';
import type { ProviderConfig } from '../llm/types';

// The grouping itself is the model-call layer's (model-groups); here only what the picker shows.
const model = (m: string, i: number) => ({ id: `s${i}`, name: `名${m}`, model: m, createdAt: 1 });
const providers: Record<string, ProviderConfig> = {
  'custom-a': { savedModels: [model('gw', 0)] },
  deepseek: { apiKey: 'k', savedModels: [model('deepseek-v4-pro', 0), model('deepseek-chat', 1)] },
};

afterEach(() => {
  cleanup();
  useWikiStore.setState({ providerConfigs: {} });
});

// The list is placed two animation frames after it opens; until then it is not shown.
async function placed(): Promise<void> {
  await act(async () => {
    await new Promise<void>((r) => requestAnimationFrame(() => requestAnimationFrame(() => r())));
  });
}

describe('ChatModelSelector', () => {
  it('renders nothing without models', () => {
    const { container } = render(<ChatModelSelector value="" onChange={() => undefined} />);
    expect(container.innerHTML).toBe('');
  });

  it('opens, marks the chosen model, picks another and closes; Escape closes too', async () => {
    useWikiStore.setState({ providerConfigs: providers as never });
    const onChange = vi.fn();
    render(<ChatModelSelector value="deepseek/deepseek-chat" onChange={onChange} />);
    fireEvent.click(screen.getByRole('button', { name: '名deepseek-chat' }));
    await placed();
    expect(screen.getByRole('listbox').style.zIndex).toBe('9999');
    expect(screen.getByRole('option', { selected: true })).toHaveProperty('textContent', '✓名deepseek-chatdeepseek-chat');
    fireEvent.click(screen.getByRole('option', { name: /名gw/ }));
    expect(onChange).toHaveBeenCalledWith('custom-a/gw');
    expect(screen.queryByRole('listbox')).toBeNull();

    fireEvent.click(screen.getByRole('button', { name: '名deepseek-chat' }));
    await placed();
    expect(screen.getByRole('listbox')).toBeTruthy();
    await act(async () => {
      fireEvent.keyDown(window, { key: 'Escape' });
    });
    expect(screen.queryByRole('listbox')).toBeNull();
  });

  it('shows the raw value or the prompt, and stays shut when disabled', () => {
    useWikiStore.setState({ providerConfigs: providers as never });
    const { rerender } = render(<ChatModelSelector value="unknown/model" onChange={() => undefined} />);
    expect(screen.getByRole('button').textContent).toBe('unknown/model');
    rerender(<ChatModelSelector value="" onChange={() => undefined} disabled />);
    expect(screen.getByRole('button').textContent).toBe('选择模型');
    fireEvent.click(screen.getByRole('button'));
    expect(screen.queryByRole('listbox')).toBeNull();
  });
});
