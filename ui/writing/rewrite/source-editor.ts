// A long candidate's source in an editor that lays out only the lines in view: a text area holding
// a chapter of a few hundred thousand characters lays all of it out when the comparison opens (most
// of that frame) and again on each key. Plain text, wrapped, with its own scroller.
// The page loads this module only when a long candidate is compared.
import { Compartment, EditorState } from '@codemirror/state';
import { EditorView, keymap } from '@codemirror/view';
import { defaultKeymap, history, historyKeymap } from '@codemirror/commands';

export interface SourceEditor {
  text: () => string;
  /** A text from outside: replaces the editor's state and reports nothing. */
  setText: (text: string) => void;
  setReadOnly: (readOnly: boolean) => void;
  dispose: () => void;
}

export interface SourceEditorOptions {
  label: string;
  readOnly: boolean;
  /** The writer changed the text; answers the whole text. */
  onChange: (text: string) => void;
}

const look = EditorView.theme({
  '&': { minHeight: '0' },
  '&.cm-focused': { outline: 'none' },
  '.cm-scroller': { flex: '1 1 auto', minHeight: '0', overflow: 'auto', fontFamily: 'inherit', lineHeight: 'inherit' },
  '.cm-content': { padding: '0', caretColor: 'var(--foreground)' },
  '.cm-line': { padding: '0' },
});

export function sourceEditor(parent: HTMLElement, text: string, opts: SourceEditorOptions): SourceEditor {
  const editable = new Compartment();
  const lock = (readOnly: boolean) => [EditorState.readOnly.of(readOnly), EditorView.editable.of(!readOnly)];
  const extensions = (readOnly: boolean) => [
    history(),
    keymap.of([...historyKeymap, ...defaultKeymap]),
    EditorView.lineWrapping,
    look,
    editable.of(lock(readOnly)),
    EditorView.editorAttributes.of({ class: 'kv-compare-source' }),
    EditorView.contentAttributes.of({ 'aria-label': opts.label, spellcheck: 'false' }),
    // A text from outside replaces the state, which reports nothing: every change here is the writer's.
    EditorView.updateListener.of((u) => {
      if (u.docChanged) opts.onChange(u.state.doc.toString());
    }),
  ];
  let readOnly = opts.readOnly;
  const view = new EditorView({ parent, state: EditorState.create({ doc: text, extensions: extensions(readOnly) }) });
  return {
    text: () => view.state.doc.toString(),
    setText: (next) => {
      if (view.state.doc.toString() === next) return;
      view.setState(EditorState.create({ doc: next, extensions: extensions(readOnly) }));
    },
    setReadOnly: (next) => {
      if (next === readOnly) return;
      readOnly = next;
      view.dispatch({ effects: editable.reconfigure(lock(next)) });
    },
    dispose: () => view.destroy(),
  };
}
