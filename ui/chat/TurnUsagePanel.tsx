// The usage of a finished turn under its reply, in both chats: a button with the turn's total tokens
// that opens "本轮用量" with the cache figures, the output, the duration and the finishing time, all
// read from the reply's Context Hub snapshot and its generation timing.
import { useRef, useState } from 'react';
import { useOutsideClose } from './outside-close';
import { turnUsageView, type CacheableSections, type RequestDiagnostics } from './request-usage';

interface SnapshotStats extends CacheableSections {
  requestDiagnostics?: RequestDiagnostics;
}

/** What the panel reads of a reply, whichever chat it belongs to. */
export interface UsageMessage {
  id: string;
  contextHubSnapshot?: unknown;
  generationTiming?: unknown;
}

/** The diagnostics and context sections the turn's Context Hub snapshot holds, if any. */
export function turnUsageOf(message: UsageMessage): { diagnostics: RequestDiagnostics; sections: CacheableSections } | null {
  const snapshot = message.contextHubSnapshot as { stats?: SnapshotStats } | undefined;
  const stats = snapshot?.stats;
  const d = stats?.requestDiagnostics;
  if (!d || typeof d !== 'object' || typeof d.requestCount !== 'number') return null;
  return { diagnostics: d, sections: { cacheableLoaded: stats.cacheableLoaded, cacheableHits: stats.cacheableHits } };
}

export function TurnUsagePanel({ message }: { message: UsageMessage }) {
  const [open, setOpen] = useState(false);
  const holder = useRef<HTMLDivElement>(null);
  // A click elsewhere or Escape closes the figures, so they never sit over the reply's own buttons.
  useOutsideClose(open, [holder], () => setOpen(false));
  const usage = turnUsageOf(message);
  if (!usage) return null;
  const timing = (message.generationTiming ?? {}) as { startedAt?: number; finishedAt?: number };
  const view = turnUsageView(usage.diagnostics, usage.sections, timing);
  const rows: Array<[string, string]> = [
    ['缓存命中', view.cacheHit],
    ['未缓存输入', view.uncachedInput],
    ['缓存读取', view.cacheRead],
    ['输出', view.output],
  ];
  return (
    <div ref={holder} className="kv-chat-usage">
      <button type="button" className="kv-chat-usage-button" aria-expanded={open} title="本轮用量" onClick={() => setOpen((o) => !o)}>
        {view.total}
      </button>
      {open && (
        <div className="kv-chat-usage-panel" role="group" aria-label="本轮用量">
          <h4>本轮用量</h4>
          <dl>
            {rows.map(([label, value]) => (
              <div key={label}>
                <dt>{label}</dt>
                <dd>{value}</dd>
              </div>
            ))}
          </dl>
          <p className="kv-chat-usage-time">
            <span>{view.duration}</span>
            <span>{view.finishedAt}</span>
          </p>
        </div>
      )}
    </div>
  );
}
