// The window around the shell: whether it has the focus, fills the screen and how wide it is; and,
// where the shell draws its own frame (Windows), the resize borders and the window buttons.
import { useEffect, useState } from 'react';
import { appWindow, installDragRegions, type ResizeDirection } from '../platform/window';
import { isDesktopShell } from '../lib/platform';

const RESIZE_HANDLES: ReadonlyArray<{ edge: string; direction: ResizeDirection }> = [
  { edge: 'top', direction: 'North' },
  { edge: 'right', direction: 'East' },
  { edge: 'bottom', direction: 'South' },
  { edge: 'left', direction: 'West' },
  { edge: 'nw', direction: 'NorthWest' },
  { edge: 'ne', direction: 'NorthEast' },
  { edge: 'sw', direction: 'SouthWest' },
  { edge: 'se', direction: 'SouthEast' },
];

/** The shell draws its own frame only where the system frame is switched off: on Windows. On
 * Linux the window manager's frame stays, with its own buttons and resize borders. */
export function drawsOwnFrame(nav: Navigator | undefined = typeof navigator === 'undefined' ? undefined : navigator): boolean {
  return isDesktopShell() && !!nav && /Windows/i.test(`${nav.userAgent} ${nav.platform ?? ''}`);
}

function ignore(p: Promise<unknown>): void {
  p.catch(() => undefined);
}

/** The window's focus, whether it is maximised or full screen, and its inner width, kept current. */
export function useWindowState(ownFrame: boolean) {
  const [focused, setFocused] = useState(() => (typeof document === 'undefined' ? true : document.hasFocus()));
  const [filled, setFilled] = useState(false);
  const [innerWidth, setInnerWidth] = useState(() => window.innerWidth);

  useEffect(() => {
    const onFocus = () => setFocused(true);
    const onBlur = () => setFocused(false);
    const onResize = () => setInnerWidth(window.innerWidth);
    window.addEventListener('focus', onFocus);
    window.addEventListener('blur', onBlur);
    window.addEventListener('resize', onResize);
    return () => {
      window.removeEventListener('focus', onFocus);
      window.removeEventListener('blur', onBlur);
      window.removeEventListener('resize', onResize);
    };
  }, []);

  // The header moves the window only where the shell draws the frame itself.
  useEffect(() => (ownFrame ? installDragRegions() : undefined), [ownFrame]);

  useEffect(() => {
    if (!isDesktopShell()) return;
    let live = true;
    let unlisten: (() => void) | null = null;
    const readFilled = async () => {
      const [max, full] = await Promise.all([appWindow.isMaximized(), appWindow.isFullscreen()]);
      if (live) setFilled(max || full);
    };
    void (async () => {
      try {
        if (ownFrame) {
          await appWindow.setDecorations(false);
          await appWindow.setShadow(false);
        }
        await readFilled();
        const stop = await appWindow.onResized(() => void readFilled().catch(() => undefined));
        if (live) unlisten = stop;
        else stop();
      } catch (err) {
        console.error('设置测试版窗口外观失败：', err);
      }
    })();
    return () => {
      live = false;
      unlisten?.();
    };
  }, [ownFrame]);

  return { focused, filled, innerWidth };
}

export function ResizeHandles() {
  return (
    <>
      {RESIZE_HANDLES.map((h) => (
        <div
          key={h.edge}
          className={`ui-test-resize ui-test-resize-${h.edge}`}
          data-resize={h.edge}
          onPointerDown={(e) => {
            if (e.button === 0) ignore(appWindow.startResizeDragging(h.direction));
          }}
        />
      ))}
    </>
  );
}

export function WindowButtons() {
  return (
    <div className="ui-test-window-buttons">
      <button type="button" aria-label="最小化" onClick={() => ignore(appWindow.minimize())}>
        –
      </button>
      <button type="button" aria-label="最大化或还原" onClick={() => ignore(appWindow.toggleMaximize())}>
        ☐
      </button>
      <button type="button" aria-label="关闭窗口" className="ui-test-window-close" onClick={() => ignore(appWindow.close())}>
        ×
      </button>
    </div>
  );
}
