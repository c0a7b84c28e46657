// The body of a long chapter in an editor that lays out only the lines in view: a text area lays
// out all of its text when it opens, longer than a frame for a chapter of a few hundred thousand
// characters. Plain text, wrapped, no scroller of its own: it grows inside the writing area's
// scroll container, which decides what is in view. It gives the same surface as the text area.
// The page loads this module only when a long chapter opens.
import { EditorSelection, EditorState, Prec, StateEffect, StateField, type Extension } from '@codemirror/state';
import { Decoration, EditorView, ViewPlugin, keymap, type DecorationSet, type ViewUpdate } from '@codemirror/view';
import { defaultKeymap, history, historyKeymap, redo, selectAll, undo } from '@codemirror/commands';
import { scrollParent } from './editor-dom';
import { isCompositionKey } from './editor-rules';
import type { EditorSurface, MarkSet } from './editor-surface';
import { firstEndingAfter } from './text-mirror';

export interface LongEditorEvents {
  /** The writer changed the text (typing, pasting, undo, a command of the editor). */
  onChange: () => void;
  onSelectionChange: () => void;
  /** True when the key was taken. */
  onKeyDown: (e: KeyboardEvent) => boolean;
  onContextMenu: (e: MouseEvent) => void;
}

const setMarks = StateEffect.define<MarkSet | null>();

const marksField = StateField.define<MarkSet | null>({
  create: () => null,
  update: (value, tr) => {
    for (const e of tr.effects) if (e.is(setMarks)) return e.value;
    return value;
  },
});

const markOf = Decoration.mark({ class: 'kv-find-mark' });
const activeMarkOf = Decoration.mark({ class: 'kv-find-mark', attributes: { 'data-active': 'true' } });

/** Only the matches inside the lines in view become decorations. */
function visibleMarks(view: EditorView): DecorationSet {
  const marks = view.state.field(marksField);
  if (!marks || !marks.matches.length) return Decoration.none;
  const { matches, active } = marks;
  const size = view.state.doc.length;
  const ranges = [];
  for (const { from, to } of view.visibleRanges) {
    for (let i = firstEndingAfter(matches, from); i < matches.length && matches[i].start < to; i += 1) {
      const m = matches[i];
      // The matches are found again once typing pauses; until then one may point past the end.
      if (m.end > size || m.start >= m.end) continue;
      ranges.push((i === active ? activeMarkOf : markOf).range(m.start, m.end));
    }
  }
  return Decoration.set(ranges, true);
}

const marksInView = ViewPlugin.fromClass(
  class {
    decorations: DecorationSet;
    constructor(view: EditorView) {
      this.decorations = visibleMarks(view);
    }
    update(u: ViewUpdate) {
      if (u.docChanged || u.viewportChanged || u.startState.field(marksField) !== u.state.field(marksField)) this.decorations = visibleMarks(u.view);
    }
  },
  { decorations: (p) => p.decorations },
);

function extensions(events: LongEditorEvents): Extension[] {
  return [
    history(),
    EditorView.lineWrapping,
    EditorView.editorAttributes.of({ class: 'kv-immersive-long' }),
    EditorView.contentAttributes.of({ 'aria-label': '章节正文', spellcheck: 'false' }),
    marksField,
    marksInView,
    Prec.highest(
      EditorView.domEventHandlers({
        keydown: (e) => {
          // Taken from the editor's own key bindings too, which would start a line on Enter.
          if (isCompositionKey(e)) return true;
          if (!events.onKeyDown(e)) return false;
          e.preventDefault();
          return true;
        },
        contextmenu: (e) => {
          events.onContextMenu(e);
          return true;
        },
      }),
    ),
    keymap.of([...historyKeymap, ...defaultKeymap]),
    // A text from outside replaces the editor's state, which reports nothing: every change that
    // reaches here is the writer's.
    EditorView.updateListener.of((u) => {
      if (u.docChanged) events.onChange();
      if (u.selectionSet) events.onSelectionChange();
    }),
  ];
}

export function longEditorSurface(parent: HTMLElement, body: string, events: LongEditorEvents): EditorSurface {
  const extra = extensions(events);
  const view = new EditorView({ parent, state: EditorState.create({ doc: body, extensions: extra }) });
  const content = view.contentDOM;
  const scrollToThird = (index: number) => {
    const scroller = scrollParent(view.dom);
    const height = scroller ? scroller.clientHeight : window.innerHeight;
    view.dispatch({ effects: EditorView.scrollIntoView(Math.min(index, view.state.doc.length), { y: 'start', yMargin: height / 3 }) });
  };
  return {
    element: content,
    text: () => view.state.doc.toString(),
    selection: () => {
      const { from, to } = view.state.selection.main;
      return { start: from, end: to };
    },
    selectedText: () => {
      const { from, to } = view.state.selection.main;
      return view.state.sliceDoc(from, to);
    },
    select: (start, end) => view.dispatch({ selection: EditorSelection.single(start, end) }),
    insert: (text) => view.dispatch(view.state.replaceSelection(text), { userEvent: 'input', scrollIntoView: true }),
    setText: (text) => {
      if (view.state.doc.toString() === text) return;
      view.setState(EditorState.create({ doc: text, extensions: extra }));
    },
    focus: () => view.focus(),
    hasFocus: () => view.hasFocus,
    positionOf: (index) => {
      // A selection taken before the text shrank may point past its end.
      const pos = Math.min(index, view.state.doc.length);
      const at = view.coordsAtPos(pos);
      const box = content.getBoundingClientRect();
      if (at) return { top: at.top - box.top, left: at.left - box.left };
      // Not drawn: the line's place from the editor's own estimate of the heights above it.
      return { top: view.lineBlockAt(pos).top + view.documentTop - box.top, left: 0 };
    },
    scrollToThird,
    showMarks: (marks) => {
      view.dispatch({ effects: setMarks.of(marks) });
      // The editor draws the marks of whatever comes into view by itself.
      return () => {};
    },
    undo: () => void undo(view),
    redo: () => void redo(view),
    selectAll: () => void selectAll(view),
    reported: () => {},
    dispose: () => view.destroy(),
  };
}
