// A scrolling viewport with a slim custom vertical scroll bar.
import { useCallback, useEffect, useRef, useState, type HTMLAttributes } from 'react';
import { cn } from '../cn';

export function ScrollArea({ className, children, ...rest }: HTMLAttributes<HTMLDivElement>) {
  const viewport = useRef<HTMLDivElement>(null);
  const [thumb, setThumb] = useState({ top: 0, height: 0 });
  const measure = useCallback(() => {
    const el = viewport.current;
    if (!el || el.scrollHeight <= el.clientHeight) {
      setThumb({ top: 0, height: 0 });
      return;
    }
    const height = Math.max(24, (el.clientHeight / el.scrollHeight) * el.clientHeight);
    const top = (el.scrollTop / (el.scrollHeight - el.clientHeight)) * (el.clientHeight - height);
    setThumb({ top, height });
  }, []);
  useEffect(() => {
    measure();
    const el = viewport.current;
    if (!el || typeof ResizeObserver === 'undefined') return;
    const ro = new ResizeObserver(measure);
    ro.observe(el);
    return () => ro.disconnect();
  }, [measure]);
  return (
    <div data-slot="scroll-area" className={cn('kv-scroll-area', className)} {...rest}>
      <div ref={viewport} data-slot="scroll-area-viewport" className="kv-scroll-area-viewport" onScroll={measure}>
        {children}
      </div>
      {thumb.height > 0 && (
        <div data-slot="scroll-area-scrollbar" className="kv-scroll-area-scrollbar" aria-hidden="true">
          <div data-slot="scroll-area-thumb" className="kv-scroll-area-thumb" style={{ top: thumb.top, height: thumb.height }} />
        </div>
      )}
    </div>
  );
}
