// The event subscribers of one transport: handlers per event name, which may come and go while
// an event is being delivered; each handler runs on its own, so one that throws never keeps the
// others from the event.
import type { EventHandler, KaviEvent, UnlistenFn } from './types';

export class EventFanout {
  private readonly handlers = new Map<string, Set<EventHandler<unknown>>>();

  add<T>(event: string, handler: EventHandler<T>): UnlistenFn {
    let set = this.handlers.get(event);
    if (!set) {
      set = new Set();
      this.handlers.set(event, set);
    }
    const h = handler as EventHandler<unknown>;
    set.add(h);
    return () => {
      this.handlers.get(event)?.delete(h);
    };
  }

  /** Names of the events anyone has listened to since the transport began. */
  names(): string[] {
    return [...this.handlers.keys()];
  }

  /** Names of the events with a live subscription. */
  live(): string[] {
    return [...this.handlers].filter(([, set]) => set.size > 0).map(([name]) => name);
  }

  /** Hands the event to its handlers as they are now; false when there were none. */
  deliver(ev: KaviEvent<unknown>): boolean {
    const set = this.handlers.get(ev.event);
    if (!set || set.size === 0) return false;
    for (const h of [...set]) {
      try {
        h(ev);
      } catch (err) {
        console.error('[platform] event handler failed', err);
      }
    }
    return true;
  }
}
