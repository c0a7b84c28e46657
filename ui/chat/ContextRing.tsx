// The composer's gauge of how full the model's context window is, with the parts that fill it.
import { useState } from 'react';
import { t } from '../lib/i18n';
import { contextUsageFraction, formatTokenCount, SEGMENT_COLORS, SEGMENT_KEYS, usageLevel, USAGE_DANGER, type ContextUsage } from './context-usage';

const LEVEL_COLOR = { ok: '#22c55e', warning: '#f59e0b', danger: '#ef4444' };

/** `onNewConversation` is the chat's own "new conversation", offered once the window is nearly full. */
export function ContextRing({ usage, onNewConversation }: { usage: ContextUsage; onNewConversation: () => void }) {
  const [open, setOpen] = useState(false);
  const fraction = contextUsageFraction(usage);
  const percent = Math.round(fraction * 100);
  const r = 9;
  const c = 2 * Math.PI * r;
  const segments = SEGMENT_KEYS.map((key) => ({ key, tokens: usage.segments.find((s) => s.key === key)?.tokens ?? 0 })).filter((s) => s.tokens > 0);
  const sum = segments.reduce((n, s) => n + s.tokens, 0) || 1;
  return (
    <span className="kv-chat-ring" onMouseEnter={() => setOpen(true)} onMouseLeave={() => setOpen(false)} onFocus={() => setOpen(true)} onBlur={() => setOpen(false)}>
      <button type="button" aria-label={`${t('chat.contextUsage.title')} ${t('chat.contextUsage.percentFull', { value: percent })}`}>
        <svg width="24" height="24" viewBox="0 0 24 24" aria-hidden="true">
          <circle cx="12" cy="12" r={r} fill="none" stroke="var(--kv-border, #ccc)" strokeWidth="3" />
          <circle cx="12" cy="12" r={r} fill="none" stroke={LEVEL_COLOR[usageLevel(fraction)]} strokeWidth="3" strokeDasharray={`${fraction * c} ${c}`} transform="rotate(-90 12 12)" />
        </svg>
        <span className="kv-chat-ring-text">{percent}%</span>
      </button>
      {open && (
        <div className="kv-chat-ring-tip" role="tooltip">
          <div>{t('chat.contextUsage.title')}</div>
          <div>{t('chat.contextUsage.percentFull', { value: percent })}</div>
          <div>
            {usage.estimated ? '~' : ''}
            {formatTokenCount(usage.totalTokens)} / {formatTokenCount(usage.windowTokens)} {t('chat.contextUsage.tokens')}
          </div>
          <div className="kv-chat-ring-bar">
            {segments.map((s) => (
              <span key={s.key} style={{ width: `${(s.tokens / sum) * 100}%`, background: SEGMENT_COLORS[s.key] }} />
            ))}
          </div>
          <ul>
            {segments.map((s) => (
              <li key={s.key}>
                <span className="kv-chat-ring-dot" style={{ background: SEGMENT_COLORS[s.key] }} />
                {t(`chat.contextUsage.segments.${s.key}`)} {formatTokenCount(s.tokens)}
              </li>
            ))}
          </ul>
          {fraction >= USAGE_DANGER && (
            <>
              <p>{t('chat.contextUsage.fullHint')}</p>
              <button type="button" onClick={onNewConversation}>
                {t('chat.contextUsage.newConversation')}
              </button>
            </>
          )}
        </div>
      )}
    </span>
  );
}
