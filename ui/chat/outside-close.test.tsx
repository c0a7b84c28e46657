import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useRef, useState } from 'react';
import { afterEach, describe, expect, it } from 'vitest';
import { useOutsideClose, type OutsideCloseOptions } from './outside-close';

function Menu({ options }: { options?: OutsideCloseOptions }) {
  const [open, setOpen] = useState(true);
  const box = useRef<HTMLDivElement>(null);
  const anchor = useRef<HTMLButtonElement>(null);
  useOutsideClose(open, [box, anchor], () => setOpen(false), options);
  return (
    <div>
      <button ref={anchor} type="button">
        anchor
      </button>
      <span>elsewhere</span>
      {open && (
        <div ref={box} role="menu">
          <button type="button">item</button>
        </div>
      )}
    </div>
  );
}

afterEach(cleanup);

describe('closing a menu from outside', () => {
  const pointer = (el: Element) => fireEvent.pointerDown(el);
  const mouse = (el: Element) => fireEvent.mouseDown(el);
  const escape = () => fireEvent.keyDown(document, { key: 'Escape' });
  it.each([
    ['a press on an item', undefined, () => pointer(screen.getByText('item')), true],
    ['a press on the anchor', undefined, () => pointer(screen.getByText('anchor')), true],
    ['a press elsewhere', undefined, () => pointer(screen.getByText('elsewhere')), false],
    ['Escape', undefined, escape, false],
    ['Escape when it does not count', { escape: false }, escape, true],
    ['a pointer press where only the mouse counts', { press: 'mousedown' as const }, () => pointer(screen.getByText('elsewhere')), true],
    ['a mouse press where only the mouse counts', { press: 'mousedown' as const }, () => mouse(screen.getByText('elsewhere')), false],
    ['a press elsewhere heard on the window', { press: 'mousedown' as const, target: 'window' as const }, () => mouse(screen.getByText('elsewhere')), false],
  ])('%s', (_case, options, act, stillOpen) => {
    render(<Menu options={options} />);
    act();
    expect(!!screen.queryByRole('menu')).toBe(stillOpen);
  });
});
