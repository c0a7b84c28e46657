// The chapter body as one plain text area: Enter starts a paragraph with two ideographic spaces,
// find and replace, a context menu, highlight requests and the selection toolbar. The text lives
// in the text area itself, so typing never waits for React.
import { forwardRef, useCallback, useEffect, useImperativeHandle, useLayoutEffect, useRef, useState, type KeyboardEvent, type MouseEvent } from 'react';
import { formatChapterParagraphs, joinTitle, splitTitle } from './document-text';
import { copyText, readClipboardText } from './clipboard';
import { EditorContextMenu, type ContextCommand } from './EditorContextMenu';
import { insertAtSelection, isVisualBody, scrollToRange } from './editor-dom';
import { TextMirror } from './text-mirror';
import { useFindState } from './use-find-state';
import { FindBar } from './FindBar';
import { SelectionToolbar, type SelectionAction, type SelectionInfo } from './SelectionToolbar';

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

export const PARAGRAPH_BREAK = '\n\u3000\u3000';
/**
 * Reading a long text area's whole value costs more than a frame, so a change is reported once
 * typing pauses this long; the auto-save's own delay starts from that report.
 */
export const SAVE_REPORT_MS = 200;

export const ImmersiveEditor = forwardRef<ImmersiveEditorHandle, ImmersiveEditorProps>(function ImmersiveEditor(props, ref) {
  const { content, onSave, autoFocus, onSelectionAction, highlightRequest, onHighlightHandled } = props;
  const area = useRef<HTMLTextAreaElement>(null);
  const [first] = useState(() => splitTitle(content));
  const initial = useRef(first);
  const title = useRef(first.title);
  // The content the text area last took whole, with the body it was given: while the text area
  // still holds exactly that body, its live text is that very content, so the owner tells an
  // unedited chapter from its saved text without comparing the normal forms of both.
  const given = useRef({ content, body: first.body });
  // The opened text goes into the text area here rather than as React's default value: React
  // writes a text area's default value back after every input event, a copy of the whole chapter
  // per keystroke.
  useLayoutEffect(() => {
    if (area.current) area.current.value = initial.current.body;
  }, []);
  const emitted = useRef(content);
  const [visual, setVisual] = useState(() => isVisualBody(initial.current.body));
  const [menu, setMenu] = useState<{ x: number; y: number } | null>(null);
  const [selection, setSelection] = useState<SelectionInfo | null>(null);
  const layer = useRef<HTMLDivElement>(null);
  const mirror = useRef<TextMirror | null>(null);
  const find = useFindState(area, mirror, layer);
  // Typing since the copy last took the text leaves it behind; measuring brings it up to date first.
  const copyBehind = useRef(true);
  const positionOf = useCallback((index: number) => {
    const copy = mirror.current!;
    if (copyBehind.current || !copy.ready) copy.setText(area.current?.value ?? '');
    copyBehind.current = false;
    return copy.positionOf(index);
  }, []);

  // The hidden copy behind the text is laid out in slices once the opened text is on screen: it
  // takes the text only after the first frame has painted, never in that frame.
  useLayoutEffect(() => {
    if (!layer.current) return;
    const copy = new TextMirror(layer.current);
    mirror.current = copy;
    let later: ReturnType<typeof setTimeout> | null = null;
    const frame = requestAnimationFrame(() => {
      later = setTimeout(() => copy.setText(area.current?.value ?? '', true), 0);
    });
    return () => {
      cancelAnimationFrame(frame);
      if (later !== null) clearTimeout(later);
      copy.dispose();
    };
  }, []);

  const live = useCallback(() => {
    const body = area.current?.value ?? initial.current.body;
    return body === given.current.body ? given.current.content : joinTitle(title.current, body);
  }, []);
  const onSaveRef = useRef(onSave);
  onSaveRef.current = onSave;
  const report = useRef<ReturnType<typeof setTimeout> | null>(null);
  useImperativeHandle(ref, () => ({ getLiveBodyMarkdown: live, hasUnreportedChange: () => report.current !== null }), [live]);
  const emit = useCallback(() => {
    if (report.current) clearTimeout(report.current);
    report.current = null;
    const body = area.current?.value ?? initial.current.body;
    mirror.current?.setText(body, true);
    const text = joinTitle(title.current, body);
    emitted.current = text;
    onSaveRef.current(text);
  }, [live]);
  // A change still waiting to be reported when the editor goes is reported before it goes.
  useLayoutEffect(() => () => void (report.current && emit()), [emit]);

  const grow = useCallback(() => {
    const el = area.current;
    if (el && el.scrollHeight > el.clientHeight) el.style.height = `${el.scrollHeight}px`;
  }, []);

  // Content from outside: keep the local text when it is only the formatted form of it.
  useEffect(() => {
    const el = area.current;
    if (!el || content === emitted.current) return;
    if (report.current) emit();
    const mine = live();
    if (document.activeElement === el && content !== mine && content === formatChapterParagraphs(mine)) return;
    const next = splitTitle(content);
    title.current = next.title;
    emitted.current = content;
    if (el.value !== next.body) el.value = next.body;
    given.current = { content, body: next.body };
    mirror.current?.setText(next.body, true);
    setVisual(isVisualBody(next.body));
    el.style.height = '';
    grow();
  }, [content, live, grow]);

  useLayoutEffect(() => {
    const el = area.current;
    if (!el) return;
    grow();
    if (!autoFocus) return;
    const wasFocused = document.activeElement === el;
    el.focus({ preventScroll: true });
    if (!wasFocused || !initial.current.body) el.setSelectionRange(el.value.length, el.value.length);
  }, [autoFocus, grow]);

  const onInput = () => {
    if (selection) setSelection(null);
    mirror.current?.hold();
    copyBehind.current = true;
    grow();
    find.refresh();
    if (report.current) clearTimeout(report.current);
    report.current = setTimeout(emit, SAVE_REPORT_MS);
  };

  const onKeyDown = (e: KeyboardEvent<HTMLTextAreaElement>) => {
    if (e.nativeEvent.isComposing || e.keyCode === 229) return;
    if ((e.ctrlKey || e.metaKey) && e.key.toLowerCase() === 'f') {
      e.preventDefault();
      find.open(false, selectedText());
    } else if (e.key === 'Enter' && !e.shiftKey && !e.ctrlKey && !e.metaKey && !e.altKey) {
      e.preventDefault();
      insertAtSelection(e.currentTarget, PARAGRAPH_BREAK);
    }
  };

  const selectedText = () => {
    const el = area.current;
    return el ? el.value.slice(el.selectionStart, el.selectionEnd) : '';
  };

  const updateSelection = () => {
    const el = area.current;
    if (!el || !onSelectionAction) return;
    // A caret without a range needs no text: reading a long text area's value costs a copy of it.
    if (el.selectionStart === el.selectionEnd) {
      setSelection(null);
      return;
    }
    const text = el.value.slice(el.selectionStart, el.selectionEnd);
    setSelection(text.trim() ? { start: el.selectionStart, end: el.selectionEnd, text, bodySnapshot: el.value } : null);
  };

  // Highlight requests from other views: select the first occurrence, answer in every case.
  useEffect(() => {
    if (!highlightRequest) return;
    const el = area.current;
    const wanted = highlightRequest.text.trim();
    const at = el && wanted ? el.value.indexOf(wanted) : -1;
    if (el && at >= 0) {
      el.focus({ preventScroll: true });
      el.setSelectionRange(at, at + wanted.length);
      scrollToRange(el, at, positionOf);
      if (onSelectionAction) setSelection({ start: at, end: at + wanted.length, text: wanted, bodySnapshot: el.value });
    }
    onHighlightHandled?.();
    // The request object is the trigger; its handler may change identity on every render.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [highlightRequest]);

  const onContextMenu = (e: MouseEvent) => {
    e.preventDefault();
    setMenu({ x: e.clientX, y: e.clientY });
  };

  const runCommand = async (command: ContextCommand) => {
    const el = area.current;
    if (!el) return;
    el.focus();
    if (command === 'undo' || command === 'redo' || command === 'selectAll') document.execCommand(command);
    else if (command === 'copy') await copyText(selectedText());
    else if (command === 'cut') {
      await copyText(selectedText());
      insertAtSelection(el, '');
    } else if (command === 'paste') {
      const text = await readClipboardText();
      if (text !== null) insertAtSelection(el, text);
    } else find.open(command === 'replace', selectedText());
  };

  return (
    <div className="kv-immersive" onBlur={(e) => !e.currentTarget.contains(e.relatedTarget as Node) && setSelection(null)}>
      {find.isOpen && <FindBar ref={find.inputRef} {...find.barProps} />}
      <div className="kv-immersive-body" data-visual={visual ? 'true' : undefined}>
        <div ref={layer} className="kv-immersive-highlights" aria-hidden="true" />
        <textarea
          ref={area}
          className="kv-immersive-text"
          aria-label="章节正文"
          spellCheck={false}
          onInput={onInput}
          onKeyDown={onKeyDown}
          onSelect={updateSelection}
          onContextMenu={onContextMenu}
        />
      </div>
      {menu && <EditorContextMenu x={menu.x} y={menu.y} hasSelection={!!selectedText()} onCommand={(c) => void runCommand(c)} onClose={() => setMenu(null)} />}
      {selection && onSelectionAction && area.current && (
        <SelectionToolbar area={area.current} selection={selection} positionOf={positionOf} onAction={(kind) => {
          setSelection(null);
          onSelectionAction(kind, selection);
        }} />
      )}
    </div>
  );
});
