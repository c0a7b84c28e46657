// The panels other areas show in the directory aside for their own views. The shell fills this
// from the area list; the directory reads it, so neither side imports the other.
import type { ComponentType } from 'react';
import type { LazyView } from './area';

const panels = new Map<string, LazyView>();
const listeners = new Set<() => void>();
let version = 0;

function changed(): void {
  version += 1;
  for (const l of [...listeners]) l();
}

export function registerSidePanel(view: string, component: LazyView): void {
  panels.set(view, component);
  changed();
}

export function clearSidePanels(): void {
  panels.clear();
  changed();
}

export function sidePanelFor(view: string): ComponentType | undefined {
  return panels.get(view) as ComponentType | undefined;
}

/** For useSyncExternalStore: the version moves on every change of the table. */
export function subscribeSidePanels(listener: () => void): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}

export function sidePanelsVersion(): number {
  return version;
}
