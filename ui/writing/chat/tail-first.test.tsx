import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { cleanup, render, screen, waitFor } from '@testing-library/react';
import { useRef } from 'react';
import { useTailFirst } from './tail-first';

const ROW_PX = 300;
const LIST_PX = 700;

function List({ id, count }: { id: string | null; count: number }) {
  const list = useRef<HTMLDivElement>(null);
  const messages = Array.from({ length: count }, (_, i) => `${id}-${i}`);
  const shown = useTailFirst(messages, id, list);
  return (
    <div ref={list} data-testid="list">
      {shown.map((m) => (
        <div key={m} className="row">
          {m}
        </div>
      ))}
    </div>
  );
}

const rows = () => screen.getByTestId('list').querySelectorAll('.row').length;
const firstRow = () => screen.getByTestId('list').querySelector('.row')?.textContent;

describe('a conversation opened on its latest messages', () => {
  // The list as laid out: each drawn message ROW_PX high in a list LIST_PX high.
  beforeEach(() => {
    Object.defineProperty(HTMLElement.prototype, 'scrollHeight', { configurable: true, get: function (this: HTMLElement) { return this.querySelectorAll('.row').length * ROW_PX; } });
    Object.defineProperty(HTMLElement.prototype, 'clientHeight', { configurable: true, get: () => LIST_PX });
  });
  afterEach(() => {
    cleanup();
    // The element's own (jsdom's, on Element) again.
    delete (HTMLElement.prototype as { scrollHeight?: number }).scrollHeight;
    delete (HTMLElement.prototype as { clientHeight?: number }).clientHeight;
  });

  it('paints first the last messages that fill the list, then all of them; another conversation again starts from its last', async () => {
    const { rerender } = render(<List id="a" count={20} />);
    // Two rows leave room (600 px of 700), four fill it.
    expect(rows()).toBe(4);
    expect(firstRow()).toBe('a-16');
    await waitFor(() => expect(rows()).toBe(20));
    expect(firstRow()).toBe('a-0');
    rerender(<List id="b" count={30} />);
    expect(rows()).toBe(4);
    expect(firstRow()).toBe('b-26');
    await waitFor(() => expect(rows()).toBe(30));
    // A message added to a conversation already painted comes with all the others.
    rerender(<List id="b" count={31} />);
    expect(rows()).toBe(31);
  });

  it('draws a short conversation, or none, whole at once', () => {
    const { rerender } = render(<List id="a" count={2} />);
    expect(rows()).toBe(2);
    rerender(<List id={null} count={12} />);
    expect(rows()).toBe(12);
  });
});
