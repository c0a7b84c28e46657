import { cleanup, render } from '@testing-library/react';
import { afterEach, expect, it, vi } from 'vitest';

// Counts every processor built in this file's module graph.
const built = vi.hoisted(() => ({ count: 0 }));
vi.mock('unified', async (original) => {
  const real = await original<typeof import('unified')>();
  return {
    ...real,
    unified: () => {
      built.count++;
      return real.unified();
    },
  };
});

const { ChatMarkdown } = await import('./ChatMarkdown');
const { StreamingMarkdown } = await import('./StreamingMarkdown');

afterEach(cleanup);

it('builds one Markdown processor for a whole conversation', () => {
  const replies = Array.from({ length: 30 }, (_, i) => `## 第${i}条\n\n- **要点：**${i}\n\n| a | b |\n|--|--|\n| ${i} | $x^${i}$ |`);
  const view = render(
    <>
      {replies.map((r) => (
        <ChatMarkdown key={r} text={r} />
      ))}
      <StreamingMarkdown text={'一段\n\n两段\n\n正在写'} />
    </>,
  );
  expect(view.container.querySelectorAll('table')).toHaveLength(30);
  expect(built.count).toBe(1);
});
