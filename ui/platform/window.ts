// The window the page lives in and the application's facts. In the desktop window these are the
// shell's window operations; in a browser on kavi-serve there is no window to move, so the
// operations do nothing and the window counts as neither maximised nor full screen.
import { invoke, listen, transportKind } from './index';
import type { UnlistenFn } from './types';

export type ResizeDirection =
  | 'North'
  | 'East'
  | 'South'
  | 'West'
  | 'NorthEast'
  | 'NorthWest'
  | 'SouthEast'
  | 'SouthWest';

export interface PhysicalSize {
  width: number;
  height: number;
}

/** A close request of the window. A handler that calls preventDefault takes the close over and
 * asks the window to close again (close()) once it has done its own work. */
export interface CloseRequestedEvent {
  preventDefault(): void;
  isPreventDefault(): boolean;
}

export type CloseRequestedHandler = (event: CloseRequestedEvent) => void | Promise<void>;

const CLOSE_REQUESTED = 'kavi://close-requested';
const RESIZED = 'kavi://resize';
/** The attribute that makes an element of the page move the window when dragged. */
export const DRAG_REGION_ATTRIBUTE = 'data-kavi-drag-region';

export function isDesktopWindow(): boolean {
  return transportKind() === 'desktop';
}

async function op<T>(name: string, args?: Record<string, unknown>, fallback?: T): Promise<T> {
  if (!isDesktopWindow()) return fallback as T;
  return invoke<T>(`plugin:window|${name}`, args);
}

const closeHandlers = new Set<CloseRequestedHandler>();
let closeSubscription: Promise<UnlistenFn> | null = null;

// Runs the page's close handlers; true when none of them took the close over.
async function runCloseHandlers(): Promise<boolean> {
  let prevented = false;
  const event: CloseRequestedEvent = {
    preventDefault: () => {
      prevented = true;
    },
    isPreventDefault: () => prevented,
  };
  for (const h of [...closeHandlers]) {
    try {
      await h(event);
    } catch (err) {
      console.error('[platform] close handler failed', err);
    }
  }
  return !prevented;
}

async function closeAfterHandlers(): Promise<void> {
  if (await runCloseHandlers()) await invoke('plugin:window|close');
}

export const appWindow = {
  minimize: () => op<void>('minimize'),
  toggleMaximize: () => op<void>('toggle_maximize'),
  /** A close request: the page's close handlers run first, then the window asks the user. */
  close: async (): Promise<void> => {
    if (!isDesktopWindow()) return;
    await closeAfterHandlers();
  },
  startDragging: () => op<void>('start_dragging'),
  startResizeDragging: (direction: ResizeDirection) => op<void>('start_resize_dragging', { value: direction }),
  setDecorations: (on: boolean) => op<void>('set_decorations', { value: on }),
  setShadow: (on: boolean) => op<void>('set_shadow', { value: on }),
  setTitle: (title: string) => (isDesktopWindow() ? op<void>('set_title', { value: title }) : setDocumentTitle(title)),
  title: () => (isDesktopWindow() ? op<string>('title') : Promise.resolve(document.title)),
  isMaximized: () => op<boolean>('is_maximized', undefined, false),
  isFullscreen: () => op<boolean>('is_fullscreen', undefined, false),
  innerSize: () =>
    op<PhysicalSize>('inner_size', undefined, {
      width: Math.round(window.innerWidth * window.devicePixelRatio),
      height: Math.round(window.innerHeight * window.devicePixelRatio),
    }),

  /** Called after every change of the window's size or of its maximised or full-screen state. */
  async onResized(handler: (size: PhysicalSize) => void): Promise<UnlistenFn> {
    if (!isDesktopWindow()) {
      const h = () =>
        handler({
          width: Math.round(window.innerWidth * window.devicePixelRatio),
          height: Math.round(window.innerHeight * window.devicePixelRatio),
        });
      window.addEventListener('resize', h);
      return () => window.removeEventListener('resize', h);
    }
    return listen<PhysicalSize>(RESIZED, (e) => handler(e.payload));
  },

  /** Close requests from the window's frame, the system, or close(). */
  async onCloseRequested(handler: CloseRequestedHandler): Promise<UnlistenFn> {
    closeHandlers.add(handler);
    if (isDesktopWindow() && !closeSubscription) {
      // Listening tells the window that the page handles close requests itself.
      closeSubscription = listen<null>(CLOSE_REQUESTED, () => {
        void closeAfterHandlers().catch((err) => console.error('[platform] close failed', err));
      });
    }
    return () => {
      closeHandlers.delete(handler);
      if (closeHandlers.size === 0 && closeSubscription) {
        const sub = closeSubscription;
        closeSubscription = null;
        void sub.then((stop) => stop());
      }
    };
  },
};

function setDocumentTitle(title: string): Promise<void> {
  document.title = title;
  return Promise.resolve();
}

function app<T>(name: string, fallback: T): Promise<T> {
  return isDesktopWindow() ? invoke<T>(`plugin:app|${name}`) : Promise.resolve(fallback);
}

export const getName = () => app('name', '澜笺AI写作');
/** The program's version as the page knows it; the desktop window answers the same from its configuration. */
export const APP_VERSION = '4.0.4';

export const getVersion = () => app('version', APP_VERSION);
export const getIdentifier = () => app('identifier', 'com.tarnwick.writer');

/** Makes elements carrying DRAG_REGION_ATTRIBUTE move the window on a primary-button drag and
 * maximise or restore it on a double click. Gives the function that removes the behaviour. */
export function installDragRegions(root: Document = document): () => void {
  const inRegion = (target: EventTarget | null): boolean => {
    if (!(target instanceof Element)) return false;
    // Buttons, links and fields inside the title bar keep their own clicks.
    if (target.closest('button, a, input, select, textarea, [role="button"], [role="menuitem"]')) return false;
    return target.closest(`[${DRAG_REGION_ATTRIBUTE}]`) !== null;
  };
  const down = (e: MouseEvent) => {
    if (e.button !== 0 || e.detail > 1 || !inRegion(e.target)) return;
    void appWindow.startDragging().catch(() => undefined);
  };
  const dbl = (e: MouseEvent) => {
    if (e.button !== 0 || !inRegion(e.target)) return;
    if (isDesktopWindow()) void invoke('plugin:window|internal_toggle_maximize').catch(() => undefined);
  };
  root.addEventListener('mousedown', down);
  root.addEventListener('dblclick', dbl);
  return () => {
    root.removeEventListener('mousedown', down);
    root.removeEventListener('dblclick', dbl);
  };
}

/** The page event by which the desktop window learns that the first real screen (the shelf or
 * the novel) is on display, so it can stop holding its window back. */
export const FIRST_SCREEN_EVENT = 'kavi:first-screen';

/** Tells the host, once the frame holding the first real screen has been drawn. */
export function announceFirstScreen(doc: Document = document): void {
  const raf = typeof requestAnimationFrame === 'function' ? requestAnimationFrame : (f: () => void) => setTimeout(f, 16);
  raf(() => raf(() => doc.dispatchEvent(new Event(FIRST_SCREEN_EVENT))));
}
