// The chapter body as plain text: Enter starts a paragraph with two ideographic spaces, find and
// replace, a context menu, highlight requests and the selection toolbar. An ordinary chapter is a
// text area; a long one goes to an editor that lays out only the lines in view (long-editor.ts,
// loaded when the first long chapter opens).
// Either way the text lives in that element itself, so typing never waits for React, and the
// rules below work over the surface both give.
import { forwardRef, useCallback, useEffect, useImperativeHandle, useLayoutEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent, type MouseEvent as ReactMouseEvent } from 'react';
import { joinTitle, splitTitle } from './document-text';
import { EditorContextMenu } from './EditorContextMenu';
import { isVisualBody } from './editor-dom';
import { handleEditorKey, highlightFirst, keepsLocalText, runContextCommand, selectionInfo, usesLongEditor } from './editor-rules';
import { textAreaSurface, type EditorSurface } from './editor-surface';
import { useFindState } from './use-find-state';
import { FindBar } from './FindBar';
import { SelectionToolbar, type SelectionAction, type SelectionInfo } from './SelectionToolbar';

export { PARAGRAPH_BREAK } from './editor-rules';

export interface HighlightRequest {
  path?: string;
  text: string;
  nonce?: unknown;
}

export interface ImmersiveEditorProps {
  content: string;
  onSave: (text: string) => void;
  autoFocus?: boolean;
  onSelectionAction?: (kind: SelectionAction, selection: SelectionInfo) => void;
  highlightRequest?: HighlightRequest | null;
  onHighlightHandled?: () => void;
}

export interface ImmersiveEditorHandle {
  getLiveBodyMarkdown: () => string;
  /** Typing not yet reported through onSave: the text differs from what the owner last heard. */
  hasUnreportedChange: () => boolean;
}

/**
 * Reading a long body whole costs more than a frame, so a change is reported once typing pauses
 * this long; the auto-save's own delay starts from that report.
 */
export const SAVE_REPORT_MS = 200;

interface EditorHandlers {
  changed: () => void;
  selected: () => void;
  key: (e: KeyboardEvent) => boolean;
  menu: (e: MouseEvent) => void;
}

export const ImmersiveEditor = forwardRef<ImmersiveEditorHandle, ImmersiveEditorProps>(function ImmersiveEditor(props, ref) {
  const { content, onSave, autoFocus, onSelectionAction, highlightRequest, onHighlightHandled } = props;
  const [first] = useState(() => splitTitle(content));
  const [long] = useState(() => usesLongEditor(first.body));
  const initial = useRef(first);
  const title = useRef(first.title);
  // The content the editor last took whole, with the body it was given: while the editor still
  // holds exactly that body, its live text is that very content, so the owner tells an unedited
  // chapter from its saved text without comparing the normal forms of both.
  const given = useRef({ content, body: first.body });
  const emitted = useRef(content);
  const [visual, setVisual] = useState(() => isVisualBody(first.body));
  const [menu, setMenu] = useState<{ x: number; y: number } | null>(null);
  const [selection, setSelection] = useState<SelectionInfo | null>(null);
  const area = useRef<HTMLTextAreaElement>(null);
  const host = useRef<HTMLDivElement>(null);
  const layer = useRef<HTMLDivElement>(null);
  const surface = useRef<EditorSurface | null>(null);
  const [surfaceReady, setSurfaceReady] = useState<EditorSurface | null>(null);
  const [loadFailed, setLoadFailed] = useState(false);
  const find = useFindState(surface);

  const live = useCallback(() => {
    const body = surface.current?.text() ?? initial.current.body;
    return body === given.current.body ? given.current.content : joinTitle(title.current, body);
  }, []);
  const onSaveRef = useRef(onSave);
  onSaveRef.current = onSave;
  const report = useRef<ReturnType<typeof setTimeout> | null>(null);
  useImperativeHandle(ref, () => ({ getLiveBodyMarkdown: live, hasUnreportedChange: () => report.current !== null }), [live]);
  const emit = useCallback(() => {
    if (report.current) clearTimeout(report.current);
    report.current = null;
    const body = surface.current?.text() ?? initial.current.body;
    surface.current?.reported(body);
    const text = joinTitle(title.current, body);
    emitted.current = text;
    onSaveRef.current(text);
  }, []);

  // The handlers the editor calls read the latest render's state through this.
  const handlers = useRef<EditorHandlers>({ changed: () => {}, selected: () => {}, key: () => false, menu: () => {} });
  handlers.current.changed = () => {
    if (selection) setSelection(null);
    find.refresh();
    if (report.current) clearTimeout(report.current);
    report.current = setTimeout(emit, SAVE_REPORT_MS);
  };
  handlers.current.selected = () => {
    if (!onSelectionAction || !surface.current) return;
    setSelection(selectionInfo(surface.current));
  };
  handlers.current.key = (e) => !!surface.current && handleEditorKey(surface.current, e, (selected) => find.open(false, selected));
  handlers.current.menu = (e) => {
    e.preventDefault();
    setMenu({ x: e.clientX, y: e.clientY });
  };

  // The surface is made once, with the opened body; a change still waiting to be reported when
  // the editor goes is reported before it goes. Until the long editor has loaded there is no
  // surface, and what needs one waits for it.
  useLayoutEffect(() => {
    let made: EditorSurface | null = null;
    let gone = false;
    const take = (s: EditorSurface) => {
      made = s;
      surface.current = s;
      setSurfaceReady(s);
    };
    const body = initial.current.body;
    if (!long) take(textAreaSurface(area.current!, layer.current!, body));
    else
      void import('./long-editor').then(
        ({ longEditorSurface }) => {
          if (gone || !host.current) return;
          take(
            longEditorSurface(host.current, body, {
              onChange: () => handlers.current.changed(),
              onSelectionChange: () => handlers.current.selected(),
              onKeyDown: (e) => handlers.current.key(e),
              onContextMenu: (e) => handlers.current.menu(e),
            }),
          );
        },
        // Nothing was typed yet, so nothing is lost; an empty page would look like a lost chapter.
        () => void (gone || setLoadFailed(true)),
      );
    return () => {
      gone = true;
      if (report.current) emit();
      made?.dispose();
      surface.current = null;
    };
  }, [long, emit]);

  // Content from outside: keep the local text when it is only the formatted form of it.
  useEffect(() => {
    const s = surface.current;
    if (!s || content === emitted.current) return;
    if (report.current) emit();
    if (keepsLocalText(content, live(), s.hasFocus())) return;
    const next = splitTitle(content);
    title.current = next.title;
    emitted.current = content;
    s.setText(next.body);
    given.current = { content, body: next.body };
    setVisual(isVisualBody(next.body));
  }, [content, live, emit, surfaceReady]);

  // The caret goes to the end unless the writer was already in a body that had text.
  useLayoutEffect(() => {
    const s = surface.current;
    if (!s || !autoFocus) return;
    const wasFocused = s.hasFocus();
    s.focus();
    if (!wasFocused || !initial.current.body) {
      const end = s.text().length;
      s.select(end, end);
    }
  }, [autoFocus, surfaceReady]);

  // Highlight requests from other views: select the first occurrence, answer in every case.
  const handledRequest = useRef<HighlightRequest | null>(null);
  useEffect(() => {
    const s = surface.current;
    if (!highlightRequest || !s || handledRequest.current === highlightRequest) return;
    handledRequest.current = highlightRequest;
    const found = highlightFirst(s, highlightRequest.text);
    if (found && onSelectionAction) setSelection(found);
    onHighlightHandled?.();
    // The request object is the trigger; its handler may change identity on every render.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [highlightRequest, surfaceReady]);

  const onAreaKeyDown = (e: ReactKeyboardEvent<HTMLTextAreaElement>) => {
    const native = e.nativeEvent;
    if (handlers.current.key(native)) e.preventDefault();
  };

  const hasSelection = () => !!surface.current?.selectedText();

  return (
    <div className="kv-immersive" onBlur={(e) => !e.currentTarget.contains(e.relatedTarget as Node) && setSelection(null)}>
      {find.isOpen && <FindBar ref={find.inputRef} {...find.barProps} />}
      <div className="kv-immersive-body" data-visual={visual ? 'true' : undefined}>
        {long ? (
          <>
            {loadFailed && (
              <p className="kv-doc-load-error" role="alert">
                长章节编辑器未能加载，正文未改动。请重新打开这一章。
              </p>
            )}
            <div ref={host} className="kv-immersive-host" />
          </>
        ) : (
          <>
            <div ref={layer} className="kv-immersive-highlights" aria-hidden="true" />
            <textarea
              ref={area}
              className="kv-immersive-text"
              aria-label="章节正文"
              spellCheck={false}
              onInput={() => handlers.current.changed()}
              onKeyDown={onAreaKeyDown}
              onSelect={() => handlers.current.selected()}
              onContextMenu={(e: ReactMouseEvent) => handlers.current.menu(e.nativeEvent)}
            />
          </>
        )}
      </div>
      {menu && surfaceReady && (
        <EditorContextMenu
          x={menu.x}
          y={menu.y}
          hasSelection={hasSelection()}
          onCommand={(c) => void runContextCommand(surfaceReady, c, find.open)}
          onClose={() => setMenu(null)}
        />
      )}
      {selection && onSelectionAction && surfaceReady && (
        <SelectionToolbar element={surfaceReady.element} selection={selection} positionOf={surfaceReady.positionOf} onAction={(kind) => {
          setSelection(null);
          onSelectionAction(kind, selection);
        }} />
      )}
    </div>
  );
});
