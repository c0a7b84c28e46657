// A scrolling list that draws only the rows in view, for event lists that grow to thousands.
import { useVirtualizer } from '@tanstack/react-virtual';
import { useRef, type ReactNode } from 'react';

export function VirtualRows({ count, estimate, row, className }: { count: number; estimate: number; row: (index: number) => ReactNode; className?: string }) {
  const scroller = useRef<HTMLDivElement>(null);
  const virtual = useVirtualizer({ count, getScrollElement: () => scroller.current, estimateSize: () => estimate, overscan: 12 });
  const items = virtual.getVirtualItems();
  return (
    <div className={className} ref={scroller} style={{ overflow: 'auto', maxHeight: '60vh', minHeight: Math.min(240, count * estimate) }}>
      {items.length > 0 ? (
        <div style={{ height: virtual.getTotalSize(), position: 'relative' }}>
          {items.map((v) => (
            <div key={v.key} data-index={v.index} ref={virtual.measureElement} style={{ position: 'absolute', top: 0, left: 0, right: 0, transform: `translateY(${v.start}px)` }}>
              {row(v.index)}
            </div>
          ))}
        </div>
      ) : (
        // Where nothing is measured yet (first paint, tests), the first rows are drawn plainly.
        Array.from({ length: Math.min(count, 50) }, (_, i) => <div key={i}>{row(i)}</div>)
      )}
    </div>
  );
}
