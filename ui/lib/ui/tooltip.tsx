// Tooltips shown on hover and focus, with an arrow; the provider sets the opening delay.
import { createContext, useContext, useEffect, useRef, useState, type ReactNode } from 'react';
import { cn } from '../cn';

const DelayContext = createContext(0);

export function TooltipProvider({ delayDuration = 0, children }: { delayDuration?: number; children: ReactNode }) {
  return <DelayContext.Provider value={delayDuration}>{children}</DelayContext.Provider>;
}

export type TooltipSide = 'top' | 'bottom' | 'left' | 'right';

export function Tooltip({ content, side = 'top', className, children }: { content: ReactNode; side?: TooltipSide; className?: string; children: ReactNode }) {
  const delay = useContext(DelayContext);
  const [open, setOpen] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (timer.current) clearTimeout(timer.current);
  }, []);
  const show = () => {
    if (timer.current) clearTimeout(timer.current);
    if (delay <= 0) setOpen(true);
    else timer.current = setTimeout(() => setOpen(true), delay);
  };
  const hide = () => {
    if (timer.current) clearTimeout(timer.current);
    setOpen(false);
  };
  return (
    <span className="kv-tooltip-root" onMouseEnter={show} onMouseLeave={hide} onFocus={show} onBlur={hide} data-slot="tooltip-trigger">
      {children}
      {open && (
        <span role="tooltip" data-slot="tooltip-content" data-side={side} className={cn('kv-tooltip', `kv-tooltip--${side}`, className)}>
          {content}
          <span className="kv-tooltip-arrow" aria-hidden="true" />
        </span>
      )}
    </span>
  );
}
