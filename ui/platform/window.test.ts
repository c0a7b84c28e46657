import { afterEach, describe, expect, it } from 'vitest';
import { setTransport, type EventHandler, type Transport } from './index';
import { appWindow, getVersion, installDragRegions, DRAG_REGION_ATTRIBUTE } from './window';

interface Fake {
  t: Transport;
  calls: string[];
  emit(event: string, payload: unknown): number;
}

function fakeTransport(kind: 'desktop' | 'loopback'): Fake {
  const calls: string[] = [];
  const listeners = new Map<string, Set<EventHandler<unknown>>>();
  return {
    calls,
    emit(event, payload) {
      const set = listeners.get(event) ?? new Set();
      for (const h of set) h({ event, payload });
      return set.size;
    },
    t: {
      kind,
      async invoke<T>(command: string) {
        calls.push(command);
        if (command === 'plugin:window|is_maximized') return true as T;
        if (command === 'plugin:app|version') return '9.9.9' as T;
        return null as T;
      },
      async listen<T>(event: string, handler: EventHandler<T>) {
        if (!listeners.has(event)) listeners.set(event, new Set());
        listeners.get(event)!.add(handler as EventHandler<unknown>);
        return () => listeners.get(event)!.delete(handler as EventHandler<unknown>);
      },
    },
  };
}

const tick = () => new Promise((r) => setTimeout(r, 0));
let stops: Array<() => void> = [];
afterEach(() => {
  stops.forEach((s) => s());
  stops = [];
  setTransport(null);
  document.body.replaceChildren();
});

describe('window operations', () => {
  it('reach the window in the desktop shell and do nothing in a browser', async () => {
    const desk = fakeTransport('desktop');
    setTransport(desk.t);
    await appWindow.minimize();
    await appWindow.startResizeDragging('SouthEast');
    expect(await appWindow.isMaximized()).toBe(true);
    expect(await getVersion()).toBe('9.9.9');
    expect(desk.calls).toEqual([
      'plugin:window|minimize',
      'plugin:window|start_resize_dragging',
      'plugin:window|is_maximized',
      'plugin:app|version',
    ]);

    const browser = fakeTransport('loopback');
    setTransport(browser.t);
    await appWindow.minimize();
    await appWindow.close();
    expect(await appWindow.isMaximized()).toBe(false);
    expect(await getVersion()).toBe('4.0.4');
    expect(browser.calls).toEqual([]);
  });
});

describe('close requests', () => {
  it('let the page save first and ask the window once, after its second close', async () => {
    const desk = fakeTransport('desktop');
    setTransport(desk.t);
    let closing = false;
    const saved: string[] = [];
    stops.push(
      await appWindow.onCloseRequested(async (e) => {
        if (closing) return;
        e.preventDefault();
        closing = true;
        saved.push('settings');
        await appWindow.close();
      }),
    );
    // The window's frame asks: the page's handler saves, then closes again.
    expect(desk.emit('kavi://close-requested', null)).toBe(1);
    await tick();
    await tick();
    expect(saved).toEqual(['settings']);
    expect(desk.calls).toEqual(['plugin:window|close']);
  });

  it('goes straight to the window when no handler takes it, and not at all when one refuses', async () => {
    const desk = fakeTransport('desktop');
    setTransport(desk.t);
    const stop = await appWindow.onCloseRequested(() => undefined);
    await appWindow.close();
    expect(desk.calls).toEqual(['plugin:window|close']);
    stop();
    await tick();
    expect(desk.emit('kavi://close-requested', null)).toBe(0);

    desk.calls.length = 0;
    stops.push(await appWindow.onCloseRequested((e) => e.preventDefault()));
    await appWindow.close();
    desk.emit('kavi://close-requested', null);
    await tick();
    expect(desk.calls).toEqual([]);
  });
});

describe('drag regions', () => {
  it('move the window from the marked area but not from its buttons', async () => {
    const desk = fakeTransport('desktop');
    setTransport(desk.t);
    document.body.innerHTML = `<header ${DRAG_REGION_ATTRIBUTE}><span id="t">标题</span><button id="b">最小化</button></header><main id="m"></main>`;
    stops.push(installDragRegions());
    const press = (id: string, type = 'mousedown', detail = 1) =>
      document.getElementById(id)!.dispatchEvent(new MouseEvent(type, { bubbles: true, button: 0, detail }));
    press('t');
    press('b');
    press('m');
    press('t', 'dblclick', 2);
    await tick();
    expect(desk.calls).toEqual(['plugin:window|start_dragging', 'plugin:window|internal_toggle_maximize']);
  });
});
