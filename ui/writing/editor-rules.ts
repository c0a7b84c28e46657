// The chapter editor's rules, once, over whichever surface holds the body: the keys it takes,
// content arriving from outside, highlight requests, the context menu's commands and going to a
// find match.
import { copyText, readClipboardText } from './clipboard';
import { formatChapterParagraphs } from './document-text';
import type { ContextCommand } from './EditorContextMenu';
import type { EditorSurface } from './editor-surface';
import { matchAtOrAfter, nextMatch, previousMatch, type Match } from './find-model';
import type { SelectionInfo } from './SelectionToolbar';

export const PARAGRAPH_BREAK = '\n\u3000\u3000';

/**
 * A body this long or longer opens in the editor that lays out only the lines in view (a text area
 * lays out all of its text when it opens); no ordinary chapter comes near it.
 */
export const LONG_BODY_CHARS = 100_000;

/** Decided once, when the chapter opens: the editor never changes under the writer's typing. */
export function usesLongEditor(body: string): boolean {
  return body.length >= LONG_BODY_CHARS;
}

export interface KeyLike {
  key: string;
  keyCode?: number;
  isComposing?: boolean;
  shiftKey?: boolean;
  ctrlKey?: boolean;
  metaKey?: boolean;
  altKey?: boolean;
}

/** A key of an input method's composition: the input method's own, never a command of the editor. */
export function isCompositionKey(e: KeyLike): boolean {
  return !!e.isComposing || e.keyCode === 229;
}

/**
 * Ctrl+F (Cmd+F) opens the find bar; a bare Enter starts a paragraph with two ideographic spaces,
 * replacing a selection. Keys of an input method's composition are its own. True when taken.
 */
export function handleEditorKey(surface: EditorSurface, e: KeyLike, openFind: (selected: string) => void): boolean {
  if (isCompositionKey(e)) return false;
  if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === 'f') {
    openFind(surface.selectedText());
    return true;
  }
  if (e.key === 'Enter' && !e.shiftKey && !e.ctrlKey && !e.metaKey && !e.altKey) {
    surface.insert(PARAGRAPH_BREAK);
    return true;
  }
  return false;
}

/**
 * Content from outside while the writer is in the editor that is only the formatted form of the
 * local text (一键排版 of what is on screen) leaves the local text, so the caret does not jump.
 */
export function keepsLocalText(incoming: string, local: string, focused: boolean): boolean {
  return focused && incoming !== local && incoming === formatChapterParagraphs(local);
}

/** Selects the first occurrence of the trimmed text and scrolls it to a third; null when absent. */
export function highlightFirst(surface: EditorSurface, text: string): SelectionInfo | null {
  const wanted = text.trim();
  if (!wanted) return null;
  const body = surface.text();
  const at = body.indexOf(wanted);
  if (at < 0) return null;
  surface.focus();
  surface.select(at, at + wanted.length);
  surface.scrollToThird(at);
  return { start: at, end: at + wanted.length, text: wanted, bodySnapshot: body };
}

/** The selection as the toolbar's selection, or null for a caret or a blank range. */
export function selectionInfo(surface: EditorSurface): SelectionInfo | null {
  const { start, end } = surface.selection();
  if (start === end) return null;
  const text = surface.selectedText();
  return text.trim() ? { start, end, text, bodySnapshot: surface.text() } : null;
}

export async function runContextCommand(surface: EditorSurface, command: ContextCommand, openFind: (replace: boolean, selected: string) => void): Promise<void> {
  surface.focus();
  if (command === 'undo') surface.undo();
  else if (command === 'redo') surface.redo();
  else if (command === 'selectAll') surface.selectAll();
  else if (command === 'copy') await copyText(surface.selectedText());
  else if (command === 'cut') {
    await copyText(surface.selectedText());
    surface.insert('');
  } else if (command === 'paste') {
    const text = await readClipboardText();
    if (text !== null) surface.insert(text);
  } else openFind(command === 'replace', surface.selectedText());
}

export type FindStep = 'first' | 'next' | 'previous';

/**
 * Which match a step of the find bar goes to, from the caret: the first at or after it, the
 * first at or after it plus the query's length ("下一条"), the last before it ("上一条"), wrapping.
 */
export function findStep(matches: Match[], caret: number, step: FindStep, queryLength: number): number {
  if (step === 'next') return nextMatch(matches, caret, queryLength);
  if (step === 'previous') return previousMatch(matches, caret);
  return matchAtOrAfter(matches, caret);
}

/** Puts the caret at a match's start and scrolls it to a third of the visible height. */
export function goToMatch(surface: EditorSurface, match: Match): void {
  surface.select(match.start, match.start);
  surface.scrollToThird(match.start);
}
