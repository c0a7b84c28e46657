// The hint on a draft chapter's memory action: it appears when a draft first gets words, or when
// the writer returns to a draft that later chapters have already passed, and otherwise stays as it was.
export type HintArrival = 'stay' | 'select' | 'first-save';

export interface DraftHint {
  path: string;
  arrival: HintArrival;
  persistedWords: number | null;
  visible: boolean;
  dismissed: boolean;
}

export function freshHint(path: string): DraftHint {
  return { path, arrival: 'select', persistedWords: null, visible: false, dismissed: false };
}

/** Step 2: a loaded file's word count moves the record on. */
export function noteWords(hint: DraftHint, words: number, saved: boolean): DraftHint {
  if (!saved) return hint.persistedWords === null ? { ...hint, persistedWords: words, arrival: 'select' } : hint;
  const arrival: HintArrival = (hint.persistedWords ?? 0) === 0 && words > 0 ? 'first-save' : 'stay';
  return { ...hint, arrival, persistedWords: words };
}

export interface HintConditions {
  enabled: boolean;
  isDraftChapter: boolean;
  words: number;
  finalSaveRunning: boolean;
  seenInBook: boolean;
  laterChapterExists: boolean;
}

export function hintVisible(hint: DraftHint, c: HintConditions): boolean {
  if (!c.enabled || !c.isDraftChapter || c.words <= 0 || hint.dismissed || c.finalSaveRunning) return false;
  if (hint.arrival === 'stay' || hint.visible) return hint.visible;
  if (!c.seenInBook) return true;
  return hint.arrival === 'select' && c.laterChapterExists;
}

export const DRAFT_HINT_TEXT = '这一章还是草稿。点击「提取记忆」会先保存为正式章节，再提取这章记忆。';
