// Toast notices any module can raise, also before the interface has mounted: calls made without a
// provider wait in a queue and are replayed in order once one registers.
import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { pageState } from '../lib/scope';

export type ToastKind = 'success' | 'error' | 'info';

export interface ToastAction {
  label: string;
  onClick: () => void;
}

export interface ToastOptions {
  title?: string;
  action?: ToastAction;
  onClick?: () => void;
  persistent?: boolean;
  dedupeKey?: string;
  /** The technical text behind the message (an HTTP answer, say), folded under it. */
  detail?: string;
}

export interface Toast {
  id: number;
  key: string;
  kind: ToastKind;
  title?: string;
  message: string;
  createdAt: number;
  action?: ToastAction;
  onClick?: () => void;
  persistent: boolean;
  detail?: string;
}

export const MAX_VISIBLE_TOASTS = 3;
export const TOAST_DURATION_MS = 4000;

type Raise = (kind: ToastKind, message: string, options?: ToastOptions | ToastAction) => void;

/** The provider that shows notices, and the calls made while none is mounted; the page's own. */
const notices = pageState('toast', () => ({ target: null as Raise | null, withdraw: null as ((keyPrefix: string) => void) | null, pending: [] as Array<Parameters<Raise>> }));

const keyOf = (kind: ToastKind, message: string, o: ToastOptions) => o.dedupeKey ?? `${kind}:${o.title ?? ''}:${message}`;

/** Takes back every notice (shown or waiting) whose dedupe key starts with the prefix: what it reported no longer holds. */
export function withdrawToasts(keyPrefix: string): void {
  const n = notices();
  n.pending = n.pending.filter(([kind, message, options]) => !keyOf(kind, message, normaliseOptions(options)).startsWith(keyPrefix));
  n.withdraw?.(keyPrefix);
}

function raise(kind: ToastKind, message: string, options?: ToastOptions | ToastAction): void {
  try {
    const n = notices();
    if (n.target) n.target(kind, message, options);
    else n.pending.push([kind, message, options]);
  } catch (err) {
    console.error('[toast] failed to show a notice', err);
  }
}

export interface ToastApi {
  success: (message: string, options?: ToastOptions | ToastAction) => void;
  error: (message: string, options?: ToastOptions | ToastAction) => void;
  info: (message: string, options?: ToastOptions | ToastAction) => void;
}

export const toast: ToastApi = {
  success: (message, options) => raise('success', message, options),
  error: (message, options) => raise('error', message, options),
  info: (message, options) => raise('info', message, options),
};

function normaliseOptions(options?: ToastOptions | ToastAction): ToastOptions {
  if (!options) return {};
  const o = options as ToastOptions & Partial<ToastAction>;
  if (typeof o.label === 'string' && typeof o.onClick === 'function') return { action: { label: o.label, onClick: o.onClick } };
  return o;
}

const ToastContext = createContext<ToastApi>(toast);

export function useToast(): ToastApi {
  return useContext(ToastContext);
}

const ICONS: Record<ToastKind, string> = { success: '✓', error: '!', info: 'i' };

export function ToastProvider({ children }: { children: ReactNode }) {
  const [toasts, setToasts] = useState<Toast[]>([]);
  const keys = useRef(new Set<string>());
  const timers = useRef(new Map<number, ReturnType<typeof setTimeout>>());
  const nextId = useRef(1);

  const dismiss = useCallback((id: number) => {
    const timer = timers.current.get(id);
    if (timer) clearTimeout(timer);
    timers.current.delete(id);
    setToasts((list) => {
      const gone = list.find((x) => x.id === id);
      if (gone) keys.current.delete(gone.key);
      return list.filter((x) => x.id !== id);
    });
  }, []);

  const add = useCallback<Raise>((kind, message, options) => {
    const o = normaliseOptions(options);
    const key = keyOf(kind, message, o);
    if (keys.current.has(key)) return;
    keys.current.add(key);
    const item: Toast = {
      id: nextId.current++,
      key,
      kind,
      title: o.title,
      message,
      createdAt: Date.now(),
      action: o.action,
      onClick: o.onClick,
      persistent: !!o.persistent,
      detail: o.detail,
    };
    setToasts((list) => [...list, item]);
  }, []);

  const withdraw = useCallback((keyPrefix: string) => {
    setToasts((list) => {
      const gone = list.filter((t) => t.key.startsWith(keyPrefix));
      if (gone.length === 0) return list;
      for (const t of gone) {
        const timer = timers.current.get(t.id);
        if (timer) clearTimeout(timer);
        timers.current.delete(t.id);
        keys.current.delete(t.key);
      }
      return list.filter((t) => !gone.includes(t));
    });
  }, []);

  useEffect(() => {
    const n = notices();
    n.target = add;
    n.withdraw = withdraw;
    const queued = n.pending;
    n.pending = [];
    for (const call of queued) add(...call);
    const ownTimers = timers.current;
    return () => {
      if (n.target === add) n.target = null;
      if (n.withdraw === withdraw) n.withdraw = null;
      // The list and its keys go with the component; timers must be stopped by hand. A remount
      // (development double-mount) starts the timers again for what is still shown.
      for (const timer of ownTimers.values()) clearTimeout(timer);
      ownTimers.clear();
    };
  }, [add, withdraw]);

  const visible = toasts.slice(0, MAX_VISIBLE_TOASTS);

  useEffect(() => {
    for (const item of visible) {
      if (item.persistent || item.action || item.onClick || timers.current.has(item.id)) continue;
      timers.current.set(item.id, setTimeout(() => dismiss(item.id), TOAST_DURATION_MS));
    }
  }, [visible, dismiss]);

  const api = useMemo<ToastApi>(
    () => ({
      success: (m, o) => add('success', m, o),
      error: (m, o) => add('error', m, o),
      info: (m, o) => add('info', m, o),
    }),
    [add],
  );

  const run = (handler: () => void, id: number) => {
    try {
      handler();
    } catch (err) {
      console.error('[toast] handler failed', err);
    } finally {
      dismiss(id);
    }
  };

  return (
    <ToastContext.Provider value={api}>
      {children}
      {createPortal(
        <div className="kv-toast-region" data-toast-region="true" aria-live="polite">
          {visible.map((item) => (
            <div
              key={item.id}
              role={item.kind === 'error' ? 'alert' : 'status'}
              className={`kv-toast kv-toast--${item.kind}`}
              data-toast-card="true"
              data-toast-clickable={item.onClick ? 'true' : undefined}
              onClick={item.onClick ? () => run(item.onClick!, item.id) : undefined}
            >
              <span className="kv-toast-icon" aria-hidden="true">
                {ICONS[item.kind]}
              </span>
              <div className="kv-toast-body">
                {item.title && <div className="kv-toast-title">{item.title}</div>}
                <div className="kv-toast-message">{item.message}</div>
                {item.detail && (
                  <details className="kv-toast-detail" onClick={(e) => e.stopPropagation()}>
                    <summary>详细信息</summary>
                    <pre>{item.detail}</pre>
                  </details>
                )}
                {item.action && (
                  <button
                    type="button"
                    className="kv-button kv-button--outline kv-button-size--xs kv-toast-action"
                    onClick={(e) => {
                      e.stopPropagation();
                      run(item.action!.onClick, item.id);
                    }}
                  >
                    {item.action.label}
                  </button>
                )}
              </div>
              <button
                type="button"
                className="kv-toast-close"
                aria-label="关闭提示"
                onClick={(e) => {
                  e.stopPropagation();
                  dismiss(item.id);
                }}
              >
                ×
              </button>
            </div>
          ))}
        </div>,
        document.body,
      )}
    </ToastContext.Provider>
  );
}
