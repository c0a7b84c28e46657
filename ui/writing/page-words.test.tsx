import { cleanup, render, screen } from '@testing-library/react';
import { afterEach, expect, it } from 'vitest';
import { MarkdownEditor } from './MarkdownEditor';

afterEach(cleanup);

it('the Markdown editor switches between reading and editing in Chinese', () => {
  render(<MarkdownEditor content={'# 设定\n\n灵气分九品。'} onSave={() => undefined} defaultMode="read" />);
  const toggle = screen.getByRole('button', { name: '编辑' });
  expect(toggle.getAttribute('title')).toBe('编辑 Markdown 原文');
  expect(screen.queryByText(/^(Edit|Done)$/)).toBeNull();
});
