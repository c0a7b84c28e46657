// A diagram block: rendered by mermaid (loaded on first need, strict security) once it comes
// within 200 px of the visible area; the rendered diagram can be enlarged in a zoom overlay.
import { useEffect, useRef, useState } from 'react';

export const ZOOM_STEP = 0.3;
export const ZOOM_MIN = 0.3;
export const ZOOM_MAX = 5;

export function stepZoom(zoom: number, direction: 1 | -1): number {
  return Math.round(Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, zoom + direction * ZOOM_STEP)) * 10) / 10;
}

function randomId(): string {
  const chars = 'abcdefghijklmnopqrstuvwxyz0123456789';
  const bytes = crypto.getRandomValues(new Uint8Array(8));
  return `mermaid-${[...bytes].map((b) => chars[b % chars.length]).join('')}`;
}

let configured: Promise<typeof import('mermaid').default> | null = null;

function loadMermaid() {
  configured ??= import('mermaid').then((m) => {
    m.default.initialize({ startOnLoad: false, theme: 'default', securityLevel: 'strict' });
    return m.default;
  });
  return configured;
}

export function MermaidBlock({ code }: { code: string }) {
  const holder = useRef<HTMLDivElement>(null);
  const [near, setNear] = useState(false);
  const [svg, setSvg] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [zoom, setZoom] = useState<number | null>(null);

  useEffect(() => {
    const el = holder.current;
    if (!el || near) return;
    if (typeof IntersectionObserver !== 'function') return setNear(true);
    const io = new IntersectionObserver((entries) => entries.some((e) => e.isIntersecting) && setNear(true), { rootMargin: '200px' });
    io.observe(el);
    return () => io.disconnect();
  }, [near]);

  useEffect(() => {
    if (!near) return;
    let live = true;
    loadMermaid()
      .then((m) => m.render(randomId(), code))
      .then((r) => live && setSvg(r.svg))
      .catch((err) => live && setError(err instanceof Error ? err.message : String(err)));
    return () => {
      live = false;
    };
  }, [near, code]);

  useEffect(() => {
    if (zoom === null) return;
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && setZoom(null);
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [zoom]);

  if (error) {
    return (
      <div className="kv-mermaid-error" role="alert">
        <strong>Mermaid syntax error</strong>
        <pre dir="ltr">{error}</pre>
      </div>
    );
  }
  if (!svg) {
    return (
      <div ref={holder} className="kv-mermaid-placeholder" style={{ minHeight: Math.max(80, code.split('\n').length * 20) }}>
        Rendering diagram...
      </div>
    );
  }
  return (
    <div className="kv-mermaid">
      <button type="button" className="kv-mermaid-diagram" aria-label="Enlarge diagram" title="Enlarge diagram" onClick={() => setZoom(1)} dangerouslySetInnerHTML={{ __html: svg }} />
      {zoom !== null && (
        <div className="kv-mermaid-overlay" role="dialog" aria-label="Diagram">
          <div className="kv-mermaid-zoom">
            <button type="button" onClick={() => setZoom(stepZoom(zoom, -1))}>
              −
            </button>
            <span>{Math.round(zoom * 100)}%</span>
            <button type="button" onClick={() => setZoom(stepZoom(zoom, 1))}>
              +
            </button>
            <button type="button" aria-label="关闭" onClick={() => setZoom(null)}>
              ×
            </button>
          </div>
          <div className="kv-mermaid-stage" style={{ transform: `scale(${zoom})` }} dangerouslySetInnerHTML={{ __html: svg }} />
        </div>
      )}
    </div>
  );
}
