// The chat column's width beside the trash view's content, shared with the chat panel.
export const CHAT_WIDTH_KEY = 'lk-chat-right-width';
export const CHAT_MIN_WIDTH = 280;
export const CHAT_DEFAULT_WIDTH = 640;

export function clampChatWidth(width: number, innerWidth: number): number {
  const inner = Number.isFinite(innerWidth) && innerWidth > 0 ? innerWidth : 1040;
  const max = Math.max(CHAT_MIN_WIDTH, Math.floor(inner * 0.5));
  return Math.min(max, Math.max(CHAT_MIN_WIDTH, width));
}

/** A stored width of 360 or less is a leftover of a narrow layout; the default serves better. */
export function initialChatWidth(stored: string | null, innerWidth: number): number {
  const n = stored === null ? NaN : Number(stored);
  return clampChatWidth(Number.isFinite(n) && n > 360 ? n : CHAT_DEFAULT_WIDTH, innerWidth);
}

export function readStoredChatWidth(): string | null {
  try {
    return window.localStorage.getItem(CHAT_WIDTH_KEY);
  } catch {
    return null;
  }
}

export function writeChatWidth(width: number): void {
  try {
    window.localStorage.setItem(CHAT_WIDTH_KEY, String(width));
  } catch {
    // only this page remembers it
  }
}
