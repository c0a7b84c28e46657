// A reply as it streams, shared by both chats: the text revealed in small steps, finished lines as
// Markdown and the line being written as plain text.
import { useEffect, useRef, useState } from 'react';
import { Spinner } from './AgentTimeline';
import type { CodeBlockView } from './ChatMarkdown';
import { StreamingMarkdown } from './StreamingMarkdown';

/** Streamed text revealed in small steps so that a burst of tokens reads as steady writing. */
export function useSmoothedText(text: string, streaming: boolean): string {
  const [shown, setShown] = useState(text);
  const target = useRef(text);
  target.current = text;
  useEffect(() => {
    if (!streaming) setShown(text);
  }, [streaming, text]);
  // One timer for the whole stream, reading the newest text from the ref: restarting it on every
  // token would, with tokens closer together than its period, never let it fire.
  useEffect(() => {
    if (!streaming) return;
    const id = setInterval(() => {
      setShown((cur) => {
        const full = target.current;
        if (!full.startsWith(cur)) return '';
        if (cur.length >= full.length) return cur;
        let end = cur.length + Math.max(1, Math.ceil((full.length - cur.length) / 13));
        const code = full.charCodeAt(end - 1);
        if (code >= 0xd800 && code <= 0xdbff && end < full.length) end++;
        return full.slice(0, end);
      });
    }, 16);
    return () => clearInterval(id);
  }, [streaming]);
  return streaming ? shown : text;
}

/** While streaming, the finished lines are Markdown and the line being written is plain text. */
export function StreamingAnswer({ text, codeBlock }: { text: string; codeBlock?: CodeBlockView }) {
  const cut = text.lastIndexOf('\n');
  const committed = cut >= 0 ? text.slice(0, cut) : '';
  const partial = cut >= 0 ? text.slice(cut + 1) : text;
  return (
    <div className="kv-chat-streaming">
      {committed && <StreamingMarkdown text={committed} codeBlock={codeBlock} />}
      <span>{partial}</span>
      <Spinner />
    </div>
  );
}

