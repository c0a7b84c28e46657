// The trash view's work area: the content on the left and, while the chat is expanded, the chat
// on the right behind a divider that the mouse drags.
import { Suspense, useEffect, useRef, useState, type MouseEvent as ReactMouseEvent, type ReactNode } from 'react';
import { useWikiStore } from '../project/wiki-store';
import { clampChatWidth, initialChatWidth, readStoredChatWidth, writeChatWidth } from './chat-width';

export function WikiChatSplit({ content, chat }: { content: ReactNode; chat?: ReactNode }) {
  const chatExpanded = useWikiStore((s) => s.chatExpanded);
  const [width, setWidth] = useState(() => initialChatWidth(readStoredChatWidth(), window.innerWidth));
  const split = useRef<HTMLDivElement>(null);
  const stopDrag = useRef<(() => void) | null>(null);

  useEffect(() => {
    const onResize = () => setWidth((w) => clampChatWidth(w, window.innerWidth));
    window.addEventListener('resize', onResize);
    return () => window.removeEventListener('resize', onResize);
  }, []);
  useEffect(() => writeChatWidth(width), [width]);
  useEffect(() => () => stopDrag.current?.(), []);

  const onMouseDown = (e: ReactMouseEvent) => {
    e.preventDefault();
    const body = document.body;
    body.style.cursor = 'col-resize';
    body.style.userSelect = 'none';
    body.dataset.panelResizing = 'true';
    const move = (ev: MouseEvent) => {
      const right = split.current?.getBoundingClientRect().right ?? window.innerWidth;
      setWidth(clampChatWidth(right - ev.clientX, window.innerWidth));
    };
    const up = () => {
      body.style.cursor = '';
      body.style.userSelect = '';
      delete body.dataset.panelResizing;
      document.removeEventListener('mousemove', move);
      document.removeEventListener('mouseup', up);
      stopDrag.current = null;
    };
    document.addEventListener('mousemove', move);
    document.addEventListener('mouseup', up);
    stopDrag.current = up;
  };

  const showChat = chatExpanded && chat !== undefined && chat !== null;
  return (
    <div ref={split} className="kv-wiki-chat-split">
      <div className="kv-wiki-chat-content">{content}</div>
      {showChat && (
        <>
          <div role="separator" aria-orientation="vertical" aria-label="调整对话宽度" className="kv-wiki-chat-divider" onMouseDown={onMouseDown} />
          <div className="kv-wiki-chat-panel" style={{ width, flex: `0 0 ${width}px` }}>
            <Suspense fallback={<div className="kv-loading-line">Loading...</div>}>{chat}</Suspense>
          </div>
        </>
      )}
    </div>
  );
}
