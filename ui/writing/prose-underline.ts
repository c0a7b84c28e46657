// Underline in the WYSIWYG editor is a mark of the writing session only: Markdown has no
// underline, so it is drawn as a decoration that follows the text through edits and is never
// part of the saved document. The same plugin tells the page when the editor's state changed.
import { Plugin, PluginKey, type EditorState, type Transaction } from '@milkdown/kit/prose/state';
import { Decoration, DecorationSet, type EditorView } from '@milkdown/kit/prose/view';

const key = new PluginKey<DecorationSet>('kv-underline');

interface Toggle {
  from: number;
  to: number;
}

export function underlinePlugin(onUpdate: (view: EditorView) => void): Plugin<DecorationSet> {
  return new Plugin<DecorationSet>({
    key,
    state: {
      init: () => DecorationSet.empty,
      apply(tr, set) {
        let next = set.map(tr.mapping, tr.doc);
        const toggle = tr.getMeta(key) as Toggle | undefined;
        if (!toggle) return next;
        const covering = next.find(toggle.from, toggle.to);
        if (isCovered(covering, toggle)) {
          // remove() clears the entries of the list it is given: hand it a copy.
          next = next.remove([...covering]);
          // Parts of removed underlines outside the toggled range stay underlined.
          const keep = covering.flatMap((d) => [
            ...(d.from < toggle.from ? [underline(d.from, toggle.from)] : []),
            ...(d.to > toggle.to ? [underline(toggle.to, d.to)] : []),
          ]);
          return next.add(tr.doc, keep);
        }
        return next.add(tr.doc, [underline(toggle.from, toggle.to)]);
      },
    },
    props: { decorations: (state) => key.getState(state) },
    view: () => ({ update: (view) => onUpdate(view) }),
  });
}

function underline(from: number, to: number): Decoration {
  return Decoration.inline(from, to, { nodeName: 'u', class: 'kv-underline' });
}

/** True when underlines already cover every position of the range. */
function isCovered(decorations: readonly Decoration[], range: Toggle): boolean {
  const sorted = [...decorations].sort((a, b) => a.from - b.from);
  let at = range.from;
  for (const d of sorted) {
    if (d.from > at) return false;
    at = Math.max(at, d.to);
    if (at >= range.to) return true;
  }
  return at >= range.to;
}

/** Underlines the selection, or removes the underline when all of it is underlined. */
export function toggleUnderline(state: EditorState): Transaction | null {
  const { from, to, empty } = state.selection;
  if (empty) return null;
  return state.tr.setMeta(key, { from, to } satisfies Toggle);
}

export function underlinedRanges(state: EditorState): Array<[number, number]> {
  return (key.getState(state)?.find() ?? []).map((d) => [d.from, d.to]);
}
