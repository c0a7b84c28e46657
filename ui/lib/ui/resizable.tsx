// Panels laid out in a row (or column) with draggable handles between them.
import { type HTMLAttributes, type PointerEvent as ReactPointerEvent } from 'react';
import { cn } from '../cn';

export function ResizablePanelGroup({ direction = 'horizontal', className, ...rest }: HTMLAttributes<HTMLDivElement> & { direction?: 'horizontal' | 'vertical' }) {
  return <div data-slot="resizable-panel-group" data-direction={direction} className={cn('kv-resizable-group', className)} {...rest} />;
}

export function ResizablePanel({ size, className, style, ...rest }: HTMLAttributes<HTMLDivElement> & { size?: number }) {
  return (
    <div
      data-slot="resizable-panel"
      className={cn('kv-resizable-panel', className)}
      style={size === undefined ? style : { flex: `0 0 ${size}px`, ...style }}
      {...rest}
    />
  );
}

export function ResizableHandle({ withHandle = false, onDrag, className, ...rest }: HTMLAttributes<HTMLDivElement> & { withHandle?: boolean; onDrag?: (delta: number) => void }) {
  const start = (e: ReactPointerEvent<HTMLDivElement>) => {
    if (e.button !== 0 || !onDrag) return;
    const vertical = e.currentTarget.parentElement?.dataset.direction === 'vertical';
    let last = vertical ? e.clientY : e.clientX;
    const move = (ev: PointerEvent) => {
      const now = vertical ? ev.clientY : ev.clientX;
      onDrag(now - last);
      last = now;
    };
    const stop = () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', stop);
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', stop);
  };
  return (
    <div role="separator" data-slot="resizable-handle" className={cn('kv-resizable-handle', className)} onPointerDown={start} {...rest}>
      {withHandle && <span className="kv-resizable-grip" aria-hidden="true" />}
    </div>
  );
}
