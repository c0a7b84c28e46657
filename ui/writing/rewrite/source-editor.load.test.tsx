import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, expect, it, vi } from 'vitest';
import { LONG_BODY_CHARS } from '../editor-rules';
import { ContentComparison } from './ContentComparison';

// The long candidate's editor arrives as a module of its own; here it never arrives.
vi.mock('./source-editor', () => {
  throw new Error('模块缺失');
});

afterEach(cleanup);

it('a long candidate whose editor cannot load is shown whole in a text area, and typing there is reported', async () => {
  const candidate = '改过的一行，雪落在长夜城。\n'.repeat(Math.ceil(LONG_BODY_CHARS / 14));
  const onChange = vi.fn();
  render(<ContentComparison originalContent="" modifiedContent={candidate} onModifiedContentChange={onChange} />);
  const area = (await screen.findByLabelText('最新源码')) as HTMLTextAreaElement;
  expect(area.tagName).toBe('TEXTAREA');
  expect(area.value).toBe(candidate);
  fireEvent.change(area, { target: { value: `新${candidate}` } });
  expect(onChange).toHaveBeenCalledWith(`新${candidate}`);
});
