// The "复制" button under a reply: copies the text it is given and reads "已复制" for two seconds.
import { useEffect, useRef, useState } from 'react';

export function CopyButton({ text, title, logTag }: { text: string; title?: string; /** Which chat writes a failure to the console. */ logTag: string }) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => void (timer.current && clearTimeout(timer.current)), []);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(text);
      setCopied(true);
      if (timer.current) clearTimeout(timer.current);
      timer.current = setTimeout(() => setCopied(false), 2000);
    } catch (err) {
      console.error(`[${logTag}] 复制失败:`, err);
    }
  };
  return (
    <button type="button" className="kv-chat-copy" disabled={!text} title={title} onClick={() => void copy()}>
      {copied ? '已复制' : '复制'}
    </button>
  );
}
