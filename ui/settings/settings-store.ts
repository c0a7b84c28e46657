// State only the settings view owns: the chat-history length until a chat store takes it over, and
// whether the page's own draft has been loaded from the settings document.
import { create } from 'zustand';
import { loadMaxHistoryMessages } from '../project/project-store';

export const DEFAULT_MAX_HISTORY_MESSAGES = 20;

interface SettingsState {
  maxHistoryMessages: number;
  setMaxHistoryMessages: (n: number) => void;
}

export const useSettingsStore = create<SettingsState>()((set) => ({
  maxHistoryMessages: DEFAULT_MAX_HISTORY_MESSAGES,
  setMaxHistoryMessages: (n) => set({ maxHistoryMessages: n }),
}));

let loaded: Promise<void> | null = null;

/** Reads the stored history length once per page; a missing or unreadable value keeps the default. */
export function loadSettingsStoreOnce(): Promise<void> {
  if (!loaded) {
    loaded = loadMaxHistoryMessages()
      .then((n) => {
        if (n !== null) useSettingsStore.getState().setMaxHistoryMessages(n);
      })
      .catch(() => undefined);
  }
  return loaded;
}
