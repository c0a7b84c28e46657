// The pure rules behind both chat panels' controls: which conversations count as old in the history
// menu, where a popover opens, the composer's stored height, the abort controllers of running
// conversations, and when a new conversation may be started.
import type { RunState } from '../project/conversation-runs';

/** What the history rules need of a conversation, whichever chat keeps it. */
export interface ListedConversation {
  id: string;
  updatedAt: number;
}

export const NEW_CONVERSATION_HINT = '请先发送当前会话内容，再新建对话。';

export function canStartNewConversation(activeConversationId: string | null, activeHasMessages: boolean): boolean {
  return !activeConversationId || activeHasMessages;
}

function sameLocalDay(a: number, b: number): boolean {
  const x = new Date(a);
  const y = new Date(b);
  return x.getFullYear() === y.getFullYear() && x.getMonth() === y.getMonth() && x.getDate() === y.getDate();
}

/** The active, running and today's conversations (three at most) stay; every other one is old. */
export function oldConversations<C extends ListedConversation>(conversations: C[], activeId: string | null, runStates: Record<string, RunState>, now = Date.now()): C[] {
  const byRecent = [...conversations].sort((a, b) => b.updatedAt - a.updatedAt);
  const top: string[] = [];
  const add = (id: string) => {
    if (top.length < 3 && !top.includes(id)) top.push(id);
  };
  if (activeId && conversations.some((c) => c.id === activeId)) add(activeId);
  for (const c of byRecent) if (runStates[c.id]?.status === 'running') add(c.id);
  for (const c of byRecent) if (sameLocalDay(c.updatedAt, now)) add(c.id);
  return byRecent.filter((c) => !top.includes(c.id));
}

export function chipTitle(title: string): string {
  const chars = Array.from(title);
  return chars.length > 10 ? `${chars.slice(0, 9).join('')}…` : title;
}

export function chipTime(updatedAt: number, now = Date.now()): string {
  const d = new Date(updatedAt);
  const pad = (n: number) => String(n).padStart(2, '0');
  return sameLocalDay(updatedAt, now) ? `${pad(d.getHours())}:${pad(d.getMinutes())}` : `${d.getMonth() + 1}月${d.getDate()}日`;
}

export interface PopoverPlacement {
  left: number;
  width: number;
  maxHeight: number;
  top?: number;
  bottom?: number;
  above: boolean;
}

export function popoverPlacement(anchor: { top: number; bottom: number; left: number }, win: { width: number; height: number }, width = 288, preferAbove = false): PopoverPlacement {
  const w = Math.min(width, win.width - 16);
  const spaceAbove = anchor.top - 16;
  const spaceBelow = win.height - anchor.bottom - 16;
  const above = (preferAbove && spaceAbove > 0) || (spaceBelow < 160 && spaceAbove > spaceBelow);
  const maxHeight = Math.min(360, 0.6 * win.height, Math.max(1, above ? spaceAbove : spaceBelow));
  const left = Math.max(8, Math.min(win.width - w - 8, anchor.left));
  if (above) return { left, width: w, maxHeight, bottom: Math.max(8, win.height - anchor.top + 8), above };
  const top = Math.max(8, Math.min(anchor.bottom + 8, win.height - maxHeight - 8));
  return { left, width: w, maxHeight, top, above };
}

// --- composer height ---------------------------------------------------------------------------------

export const COMPOSER_HEIGHT_KEY = 'kz-uitest-reference-input-height';
export const COMPOSER_DEFAULT_HEIGHT = 128;
export const COMPOSER_MIN_HEIGHT = 112;
export const COMPOSER_MAX_HEIGHT = 300;

export function clampComposerHeight(n: number): number {
  return Math.round(Math.min(COMPOSER_MAX_HEIGHT, Math.max(COMPOSER_MIN_HEIGHT, n)));
}

export function readComposerHeight(stored: string | null): number {
  const n = stored === null || stored.trim() === '' ? NaN : Number(stored);
  return Number.isFinite(n) ? clampComposerHeight(n) : COMPOSER_DEFAULT_HEIGHT;
}

export function loadComposerHeight(): number {
  try {
    return readComposerHeight(window.localStorage.getItem(COMPOSER_HEIGHT_KEY));
  } catch {
    return COMPOSER_DEFAULT_HEIGHT;
  }
}

export function storeComposerHeight(n: number): void {
  try {
    window.localStorage.setItem(COMPOSER_HEIGHT_KEY, String(clampComposerHeight(n)));
  } catch {
    // the height is a comfort; this page keeps it for now
  }
}

// --- abort controllers ---------------------------------------------------------------------------------

export class RunAbortRegistry {
  private readonly controllers = new Map<string, AbortController>();

  register(id: string, controller: AbortController): void {
    const previous = this.controllers.get(id);
    this.controllers.set(id, controller);
    if (previous && previous !== controller) previous.abort();
  }

  get(id: string): AbortController | undefined {
    return this.controllers.get(id);
  }

  has(id: string): boolean {
    return this.controllers.has(id);
  }

  abort(id: string): boolean {
    const c = this.controllers.get(id);
    if (!c) return false;
    this.controllers.delete(id);
    c.abort();
    return true;
  }

  remove(id: string, controller: AbortController): void {
    if (this.controllers.get(id) === controller) this.controllers.delete(id);
  }
}

export const chatRunAbortRegistry = new RunAbortRegistry();
export const outlineRunAbortRegistry = new RunAbortRegistry();

// --- menu keys -------------------------------------------------------------------------------------------

/** Arrow keys move with wrap-around, Home and End jump; answers the index to focus, or null. */
export function menuKeyTarget(key: string, current: number, count: number): number | null {
  if (count === 0) return null;
  if (key === 'ArrowDown') return (current + 1 + count) % count;
  if (key === 'ArrowUp') return (current - 1 + count) % count;
  if (key === 'Home') return 0;
  if (key === 'End') return count - 1;
  return null;
}
