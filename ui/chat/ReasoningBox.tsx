// The reasoning a reply wrote inside its own text ("<think>" blocks), shown above the answer: open
// and following its end while it streams, folded under its title once the answer is there.
import { useEffect, useRef, useState } from 'react';
import { displayThinking, reasoningBoxTitle, thinkingTail } from './agent-records';

export function ReasoningBox({ text, streaming }: { text: string; streaming: boolean }) {
  const [open, setOpen] = useState(false);
  const body = useRef<HTMLDivElement>(null);
  const following = useRef(true);
  const shown = displayThinking(text);
  const tail = thinkingTail(shown);
  const { title, stages } = reasoningBoxTitle(text, streaming);
  const expanded = streaming || open;
  useEffect(() => {
    const el = body.current;
    if (streaming && el && following.current) el.scrollTop = el.scrollHeight;
  }, [streaming, tail.text]);
  const onScroll = () => {
    const el = body.current;
    // Scrolling up stops the box from following; coming back near the end resumes it.
    if (el) following.current = el.scrollHeight - el.scrollTop - el.clientHeight <= 40;
  };
  return (
    <div className="kv-chat-thinking kv-chat-reasoning" data-streaming={streaming || undefined}>
      <div className="kv-chat-thinking-head">
        <span>
          {title}
          {stages > 0 ? ` · ${stages} 个阶段` : ''}
        </span>
        {!streaming && (
          <button type="button" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
            {open ? '收起' : '展开'}
          </button>
        )}
      </div>
      {expanded && (
        <>
          {streaming && tail.cut && <div className="kv-chat-thinking-cut">…上文已省略</div>}
          <div ref={body} className="kv-chat-thinking-body" onScroll={onScroll}>
            {streaming ? tail.text : shown}
          </div>
        </>
      )}
    </div>
  );
}
