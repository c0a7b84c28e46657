// Find and replace in the WYSIWYG editor's document: matches are counted in the text of each
// text block (the same case-insensitive rule as the chapter editor) and replaced through the
// document, so headings, lists, tables and marks around them stay as they are.
import type { Node as ProseNode } from '@milkdown/kit/prose/model';
import type { EditorState, Transaction } from '@milkdown/kit/prose/state';
import { findMatches } from './find-model';

export interface DocMatch {
  from: number;
  to: number;
}

/** Every match of the query, in document order, as document positions. */
export function findInDoc(doc: ProseNode, query: string): DocMatch[] {
  const out: DocMatch[] = [];
  if (!query) return out;
  doc.descendants((block, blockPos) => {
    if (!block.isTextblock) return true;
    // The block's text, and for each of its characters the document position it stands at.
    let text = '';
    const at: number[] = [];
    block.forEach((child, offset) => {
      if (child.isText && child.text) {
        for (let i = 0; i < child.text.length; i += 1) at.push(blockPos + 1 + offset + i);
        text += child.text;
      } else {
        // An inline picture or formula: no match runs across it.
        at.push(blockPos + 1 + offset);
        text += '\ufffc';
      }
    });
    for (const m of findMatches(text, query)) out.push({ from: at[m.start], to: at[m.end - 1] + 1 });
    return false;
  });
  return out;
}

/** Replaces the first match, or all of them, in one step the writer can undo. */
export function replaceInDoc(state: EditorState, query: string, replacement: string, all: boolean): Transaction | null {
  const matches = findInDoc(state.doc, query);
  if (!matches.length) return null;
  const tr = state.tr;
  const chosen = all ? matches : matches.slice(0, 1);
  for (let i = chosen.length - 1; i >= 0; i -= 1) {
    const { from, to } = chosen[i];
    if (replacement) tr.insertText(replacement, from, to);
    else tr.delete(from, to);
  }
  return tr;
}
