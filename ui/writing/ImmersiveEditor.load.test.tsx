import { cleanup, render, screen } from '@testing-library/react';
import { createRef } from 'react';
import { afterEach, expect, it, vi } from 'vitest';
import { ImmersiveEditor, type ImmersiveEditorHandle } from './ImmersiveEditor';
import { LONG_BODY_CHARS } from './editor-rules';

// The long chapter's editor arrives as a module of its own; here it never arrives.
vi.mock('./long-editor', () => {
  throw new Error('模块缺失');
});

afterEach(cleanup);

it('a long chapter whose editor cannot load says so and keeps the opened text as the live text', async () => {
  const content = `# 第9章\n\n${'　　雪落在长夜城的屋檐上。\n'.repeat(Math.ceil(LONG_BODY_CHARS / 14))}`;
  const onSave = vi.fn();
  const ref = createRef<ImmersiveEditorHandle>();
  const view = render(<ImmersiveEditor ref={ref} content={content} onSave={onSave} />);
  expect((await screen.findByRole('alert')).textContent).toContain('长章节编辑器未能加载');
  expect(ref.current?.getLiveBodyMarkdown()).toBe(content);
  view.unmount();
  expect(onSave).not.toHaveBeenCalled();
});
