// The directory head's icon menus (新建, 导入): a button that opens a list of actions, driven by
// the arrow keys, Home, End and Escape, closed by a click outside.
import { useEffect, useRef, useState, type KeyboardEvent, type ReactNode } from 'react';
import { Button } from '../lib/ui/button';

export function SidebarMenu({ label, icon, items, disabled, busyLabel }: { label: string; icon: ReactNode; busyLabel?: string; disabled?: boolean; items: Array<{ label: string; run: () => void }> }) {
  const [open, setOpen] = useState(false);
  const button = useRef<HTMLButtonElement>(null);
  const list = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    list.current?.querySelector<HTMLButtonElement>('button')?.focus();
    const onDown = (e: PointerEvent) => {
      if (!list.current?.contains(e.target as Node) && !button.current?.contains(e.target as Node)) setOpen(false);
    };
    document.addEventListener('pointerdown', onDown);
    return () => document.removeEventListener('pointerdown', onDown);
  }, [open]);
  const onKey = (e: KeyboardEvent<HTMLDivElement>) => {
    const buttons = [...(list.current?.querySelectorAll<HTMLButtonElement>('button') ?? [])];
    const i = buttons.indexOf(document.activeElement as HTMLButtonElement);
    const go = (n: number) => buttons[(n + buttons.length) % buttons.length]?.focus();
    if (e.key === 'ArrowDown') go(i + 1);
    else if (e.key === 'ArrowUp') go(i - 1);
    else if (e.key === 'Home') go(0);
    else if (e.key === 'End') go(buttons.length - 1);
    else if (e.key === 'Escape') {
      setOpen(false);
      button.current?.focus();
    } else return;
    e.preventDefault();
  };
  return (
    <span className="kv-sidebar-menu">
      <Button
        ref={button}
        variant="ghost"
        size="icon-sm"
        className="kv-sidebar-icon-button"
        aria-haspopup="menu"
        aria-expanded={open}
        aria-label={disabled && busyLabel ? busyLabel : label}
        title={disabled && busyLabel ? busyLabel : label}
        disabled={disabled}
        onClick={() => setOpen((o) => !o)}
      >
        {icon}
      </Button>
      {open && (
        <div ref={list} role="menu" className="kv-menu kv-sidebar-menu-list" onKeyDown={onKey}>
          {items.map((item) => (
            <button
              key={item.label}
              type="button"
              role="menuitem"
              onClick={() => {
                setOpen(false);
                item.run();
              }}
            >
              {item.label}
            </button>
          ))}
        </div>
      )}
    </span>
  );
}
