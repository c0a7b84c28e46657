// The clue board's map: clues whose wording overlaps are tied together, and the cards are laid out
// so that related clues sit near each other. Both computations run in the simulation worker (in
// place when it is missing or slow); a newer board replaces an answer still on its way.
import { useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import type { ClueItem } from './clues';
import type { SimulationWorkerClient } from './simulation-worker';
import type { BoardCard } from './worker-calc';

/** The layout pushes every pair of cards apart, so its cost grows with the square of the cards. */
export const MAP_CARD_LIMIT = 300;
export const MAP_CARD_WIDTH = 200;
const MAP_CARD_HEIGHT = 120;
const COLUMNS = 6;
const PAD = 16;
// The layout spreads a few dozen cards over a few thousand pixels. The map opens with the
// distances scaled to the panel's width; the cards themselves shrink no further than a size
// still readable, and the writer can zoom from there.
const MIN_ZOOM = 0.15;
const MAX_ZOOM = 1.5;
const MIN_CARD_SCALE = 0.7;
const clampZoom = (z: number) => Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, Math.round(z * 100) / 100));

/** The cards' starting places: a grid in board order, so the layout starts from the story's order. */
export function seedCards(clues: readonly Pick<ClueItem, 'id'>[]): BoardCard[] {
  return clues.map((c, i) => ({ id: c.id, x: (i % COLUMNS) * (MAP_CARD_WIDTH + 40), y: Math.floor(i / COLUMNS) * (MAP_CARD_HEIGHT + 40), width: MAP_CARD_WIDTH }));
}

/** Moves laid-out cards so the leftmost and topmost start at the padding; unknown ids keep their seed. */
export function placeCards(seed: readonly BoardCard[], laid: ReadonlyArray<{ id: string; x: number; y: number }>): Map<string, { x: number; y: number }> {
  const byId = new Map(laid.filter((p) => Number.isFinite(p.x) && Number.isFinite(p.y)).map((p) => [p.id, p]));
  const raw = seed.map((c) => byId.get(c.id) ?? { id: c.id, x: c.x, y: c.y });
  const minX = Math.min(...raw.map((p) => p.x));
  const minY = Math.min(...raw.map((p) => p.y));
  return new Map(raw.map((p) => [p.id, { x: p.x - minX + PAD, y: p.y - minY + PAD }]));
}

interface MapState {
  key: string;
  pairs: Array<[string, string, number]>;
  places: Map<string, { x: number; y: number }>;
}

const snippet = (text: string, n = 24) => {
  const chars = Array.from(text);
  return chars.length > n ? `${chars.slice(0, n).join('')}…` : text;
};

export function ClueMap({ clues, worker }: { clues: readonly ClueItem[]; worker: SimulationWorkerClient }) {
  const cards = useMemo(() => clues.slice(0, MAP_CARD_LIMIT), [clues]);
  const key = useMemo(() => cards.map((c) => c.id).join('|'), [cards]);
  const [state, setState] = useState<MapState | null>(null);
  const [chosen, setChosen] = useState<string | null>(null);
  const latest = useRef('');
  const scroller = useRef<HTMLDivElement>(null);
  const [avail, setAvail] = useState(0);
  const [zoom, setZoom] = useState<number | null>(null);

  useEffect(() => {
    latest.current = key;
    let alive = true;
    const seed = seedCards(cards);
    void (async () => {
      const { pairs } = await worker.calcClueRelations(cards.map((c) => ({ id: c.id, content: c.content })));
      if (!alive || latest.current !== key) return;
      const laid = await worker.calcBoardLayout(
        seed,
        pairs.map(([a, b]) => ({ fromCardId: a, toCardId: b })),
      );
      if (!alive || latest.current !== key) return;
      setState({ key, pairs, places: placeCards(seed, laid ?? []) });
    })();
    return () => {
      alive = false;
    };
    // The key names the cards; their text does not change under the same ids.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [key, worker]);

  const byId = useMemo(() => new Map(cards.map((c) => [c.id, c])), [cards]);
  const ready = state && state.key === key ? state : null;
  // The panel's width is measured while the map is still being computed, so the laid-out cards
  // are drawn once, already fitted.
  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    const measure = () => setAvail(el.clientWidth);
    measure();
    const observer = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(measure);
    observer?.observe(el);
    return () => observer?.disconnect();
  }, []);
  const truncated = clues.length > cards.length;
  const note = truncated ? <p className="kv-sim-muted">关系图只显示前 {MAP_CARD_LIMIT} 条线索（共 {clues.length} 条），可用上方筛选缩小范围。</p> : null;
  if (!ready)
    return (
      <div className="kv-sim-map" data-testid="sim-clue-map">
        {note}
        <div className="kv-sim-map-scroll" ref={scroller}>
          <p className="kv-sim-empty">正在计算线索关联...</p>
        </div>
      </div>
    );

  const places = ready.places;
  const spanX = Math.max(...[...places.values()].map((p) => p.x));
  const spanY = Math.max(...[...places.values()].map((p) => p.y));
  const fit = avail > 0 ? clampZoom(Math.min(1, (avail - PAD - MAP_CARD_WIDTH * MIN_CARD_SCALE) / Math.max(1, spanX))) : 1;
  const z = zoom ?? fit;
  const cardScale = Math.max(MIN_CARD_SCALE, Math.min(1, z));
  const cardW = MAP_CARD_WIDTH * cardScale;
  const cardH = MAP_CARD_HEIGHT * cardScale;
  const width = spanX * z + cardW + PAD;
  const height = spanY * z + cardH + PAD;
  const at = (id: string) => {
    const p = places.get(id)!;
    return { left: p.x * z, top: p.y * z };
  };
  const centre = (id: string) => {
    const p = at(id);
    return { x: p.left + cardW / 2, y: p.top + cardH / 2 };
  };
  const touches = (pair: [string, string, number]) => chosen !== null && (pair[0] === chosen || pair[1] === chosen);
  const related = new Set(ready.pairs.filter(touches).flatMap(([a, b]) => [a, b]));
  const pairs = ready.pairs.filter(([a, b]) => places.has(a) && places.has(b));
  const listed = chosen ? pairs.filter(touches) : pairs;

  return (
    <div className="kv-sim-map" data-testid="sim-clue-map">
      {note}
      <div className="kv-sim-row">
        <span className="kv-sim-muted">{pairs.length === 0 ? '暂无相似的线索：关键词重合超过 30% 的线索会连在一起。' : `共 ${pairs.length} 条关联，点击卡片只看与它相关的线索。`}</span>
        <span className="kv-sim-map-zoom">
          <button type="button" aria-label="缩小" onClick={() => setZoom(clampZoom(z - 0.1))}>
            −
          </button>
          <span className="kv-sim-muted">{Math.round(z * 100)}%</span>
          <button type="button" aria-label="放大" onClick={() => setZoom(clampZoom(z + 0.1))}>
            +
          </button>
          <button type="button" onClick={() => setZoom(null)}>
            适合宽度
          </button>
        </span>
      </div>
      <div className="kv-sim-map-scroll" ref={scroller}>
        <div className="kv-sim-map-canvas" style={{ width, height }}>
          <svg className="kv-sim-map-lines" width={width} height={height} aria-hidden="true">
            {pairs.map((pair) => {
              const [a, b, sim] = pair;
              const from = centre(a);
              const to = centre(b);
              return <line key={`${a}~${b}`} data-testid="sim-clue-link" x1={from.x} y1={from.y} x2={to.x} y2={to.y} strokeWidth={1 + sim * 2} className={touches(pair) ? 'is-chosen' : ''} />;
            })}
          </svg>
          {cards.map((c) => {
            const p = at(c.id);
            const dim = chosen !== null && c.id !== chosen && !related.has(c.id);
            return (
              <button
                key={c.id}
                type="button"
                data-testid="sim-map-card"
                className={`kv-sim-map-card${c.isSecret ? ' is-secret' : ''}${c.id === chosen ? ' is-chosen' : ''}${dim ? ' is-dim' : ''}`}
                style={{ left: p.left, top: p.top, width: MAP_CARD_WIDTH, transform: cardScale < 1 ? `scale(${cardScale})` : undefined, transformOrigin: '0 0' }}
                aria-pressed={c.id === chosen}
                onClick={() => setChosen(c.id === chosen ? null : c.id)}
              >
                <small>
                  节点 {c.nodeIndex + 1} · 第 {c.round + 1} 轮 · {c.type === 'event' ? '事件' : '传闻'}
                  {c.isSecret ? ' · 秘密' : ''}
                </small>
                <strong>{c.actorName || c.title}</strong>
                <span>{snippet(c.content, 40)}</span>
              </button>
            );
          })}
        </div>
      </div>
      {listed.length > 0 ? (
        <ol className="kv-sim-map-pairs" aria-label="关联线索">
          {listed.map(([a, b, sim]) => {
            const x = byId.get(a)!;
            const y = byId.get(b)!;
            return (
              <li key={`${a}~${b}`} data-testid="sim-clue-pair">
                <span>
                  {x.actorName || x.title}：{snippet(x.content)}
                </span>
                <span className="kv-sim-muted"> ↔ </span>
                <span>
                  {y.actorName || y.title}：{snippet(y.content)}
                </span>
                <small className="kv-sim-muted"> 相似度 {Math.round(sim * 100)}%</small>
              </li>
            );
          })}
        </ol>
      ) : null}
    </div>
  );
}
