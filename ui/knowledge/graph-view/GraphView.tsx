// The main view "小说图谱": the knowledge graph of the open novel as an interactive canvas, as a
// document with risk tracking, or as a mind map, with the filter panel, legend, node menu and
// insights drawn over the canvas.
import { lazy, Suspense, useCallback, useEffect, useRef, useState } from 'react';
import { loadForeshadowingTracker } from '../../memory/foreshadowing';
import { readFile } from '../../project/fs';
import { useWikiStore } from '../../project/wiki-store';
import { filterGraphSteps, isGraphMode, type GraphMode } from '../graph-model';
import { keepDerived, keptDerived } from '../graph-source';
import { DocumentView } from './DocumentView';
import type { CanvasApi } from './GraphCanvas';
import { canvasPrograms, drawnGraphSteps, effectiveFilter, type LabelMode, type UserFilter } from './graph-draw';
import { runStepsInSlices } from './slices';
import { FilterPanel, GraphLegend, InsightsPanel, NodeMenu } from './GraphPanels';
import { useGraphViewStore } from './graph-view-store';
import { MindMapView } from './MindMapView';
import { openProfileFromMenu } from './profile';
import { useKnowledgeGraph } from './use-knowledge-graph';
import './graph.css';

// The WebGL renderer loads with the canvas, and only where the page can draw WebGL at all.
// The canvas's code (sigma and its programs) loads as soon as the view opens, while the graph's
// model is built in its worker, rather than once the model has come.
// Once loaded the canvas is rendered as it is: a lazy component suspends on its first render even
// with its code loaded, and React keeps a fallback for at least 300 ms.
type CanvasComponent = typeof import('./GraphCanvas').GraphCanvas;
let loadedCanvas: CanvasComponent | null = null;
let warmCanvas: ((size?: { width: number; height: number }) => void) | null = null;

/**
 * The size the canvas will have in the view's section: the section below its head, less the
 * stage's margins and borders (read from a stage that is never shown).
 */
function stageSizeIn(section: HTMLElement | null): { width: number; height: number } | undefined {
  if (!section) return undefined;
  const head = section.querySelector<HTMLElement>('.kv-graph-head');
  const probe = document.createElement('div');
  probe.className = 'kv-graph-stage';
  probe.style.display = 'none';
  section.appendChild(probe);
  const cs = getComputedStyle(probe);
  const px = (v: string) => parseFloat(v) || 0;
  const width = section.clientWidth - px(cs.marginLeft) - px(cs.marginRight) - px(cs.borderLeftWidth) - px(cs.borderRightWidth);
  const height = section.clientHeight - (head?.offsetHeight ?? 0) - px(cs.marginTop) - px(cs.marginBottom) - px(cs.borderTopWidth) - px(cs.borderBottomWidth);
  probe.remove();
  return width > 0 && height > 0 ? { width: Math.floor(width), height: Math.floor(height) } : undefined;
}
const loadCanvas = () =>
  import('./GraphCanvas').then((m) => {
    warmCanvas = m.warmCanvas;
    return (loadedCanvas = m.GraphCanvas);
  });
const LazyGraphCanvas = lazy(() => loadCanvas().then((c) => ({ default: c })));
const canDrawWebGL = () => typeof WebGL2RenderingContext !== 'undefined';

const EMPTY_FILTER: UserFilter = { hiddenTypes: new Set(), hiddenNodeIds: new Set() };
const NO_HIGHLIGHT: ReadonlySet<string> = new Set();

/** Remounts the canvas after a short pause when the page around it changes shape. */
function useCanvasEpoch(triggers: unknown[]) {
  const [epoch, setEpoch] = useState(0);
  const [adjusting, setAdjusting] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const rebuild = useCallback((delay = 100) => {
    setAdjusting(true);
    if (timer.current) clearTimeout(timer.current);
    timer.current = setTimeout(() => {
      setAdjusting(false);
      setEpoch((x) => x + 1);
    }, delay);
  }, []);
  const adjustingRef = useRef(adjusting);
  adjustingRef.current = adjusting;
  const first = useRef(true);
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    rebuild();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, triggers);
  useEffect(() => {
    const body = document.body;
    const watch = new MutationObserver(() => {
      if (body.getAttribute('data-panel-resizing') === 'true') {
        if (timer.current) clearTimeout(timer.current);
        setAdjusting(true);
      } else if (adjustingRef.current) rebuild(50);
    });
    watch.observe(body, { attributes: true, attributeFilter: ['data-panel-resizing'] });
    return () => {
      watch.disconnect();
      if (timer.current) clearTimeout(timer.current);
    };
  }, [rebuild]);
  return { epoch, adjusting };
}


/**
 * Worked out from `input` over short tasks and kept with the model under `key`, so the view opened
 * again on the same graph and settings has it at once; until a new result is ready the one before
 * stays. `deps` are what the result depends on, `input` among them.
 */
function useKeptInSlices<I, T>(key: string, input: I | null, deps: unknown[], steps: (input: I) => Generator<void, T>): T | null {
  const [value, setValue] = useState<T | null>(() => (input ? (keptDerived<T>(key, deps) ?? null) : null));
  useEffect(() => {
    if (!input) {
      setValue(null);
      return;
    }
    const kept = keptDerived<T>(key, deps);
    if (kept) {
      setValue(kept);
      return;
    }
    let alive = true;
    void runStepsInSlices(steps(input), () => alive).then((v) => {
      if (!v || !alive) return;
      keepDerived(key, deps, v);
      setValue(v);
    });
    return () => {
      alive = false;
    };
    // deps lists the dependencies, `steps` reads only them.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, deps);
  return value;
}
export function GraphView() {
  const project = useWikiStore((s) => s.project);
  const novelMode = useWikiStore((s) => s.novelMode);
  const modeRaw = useWikiStore((s) => s.graphMode);
  const mode: GraphMode = isGraphMode(modeRaw) ? modeRaw : 'overview';
  const displayMode = useWikiStore((s) => s.graphDisplayMode);
  useEffect(() => {
    if (displayMode !== 'graph') return;
    void loadCanvas()
      .then(() => {
        if (canDrawWebGL()) warmCanvas?.(stageSizeIn(section.current));
      })
      .catch(() => undefined);
  }, [displayMode]);
  const colorMode = useWikiStore((s) => (s.graphColorMode === 'community' ? 'community' : 'type'));
  const labelMode = useWikiStore((s) => s.graphLabelDisplayMode) as LabelMode;
  const showFilters = useWikiStore((s) => s.graphShowFilters);
  const edgeStyle = useWikiStore((s) => s.graphEdgeStyle);
  const edgeColorHex = useWikiStore((s) => s.graphEdgeColorHex);
  const edgeStrengthPercent = useWikiStore((s) => s.graphEdgeStrengthPercent);
  const edgeLabelsAlwaysVisible = useWikiStore((s) => s.graphEdgeLabelsAlwaysVisible);
  const selectedFile = useWikiStore((s) => s.selectedFile);
  const hasSelection = selectedFile !== null;
  const insightsOpen = useGraphViewStore((s) => s.insightsOpen);
  const projectPath = project?.path ?? null;
  const data = useKnowledgeGraph(projectPath);
  const [filter, setFilter] = useState<UserFilter>(EMPTY_FILTER);
  const [menu, setMenu] = useState<{ id: string; x: number; y: number } | null>(null);
  const [highlighted, setHighlighted] = useState<ReadonlySet<string>>(NO_HIGHLIGHT);
  const [foreshadowing, setForeshadowing] = useState<Map<string, string>>();
  const api = useRef<CanvasApi | null>(null);
  const section = useRef<HTMLElement>(null);
  const { epoch, adjusting } = useCanvasEpoch([hasSelection, edgeStyle, mode]);

  useEffect(() => {
    setHighlighted(NO_HIGHLIGHT);
    setMenu(null);
  }, [mode]);

  useEffect(() => {
    if (mode !== 'foreshadowing' || !projectPath) return;
    loadForeshadowingTracker(projectPath).then(
      (t) => setForeshadowing(new Map(t.items.map((i) => [i.name, i.status]))),
      () => setForeshadowing(new Map()),
    );
  }, [mode, projectPath, data.graph]);

  const graph = data.graph;
  // Filtered over short tasks too (10,000 pages and their links took 50–100 ms in one), and kept
  // with the model like the drawing data below.
  const visibleDeps = [graph, filter, mode];
  const visible = useKeptInSlices('visible', graph, visibleDeps, (g) => filterGraphSteps(g.nodes, g.edges, effectiveFilter(filter, mode)));

  useEffect(() => {
    if (!graph || !visible) return;
    useWikiStore.setState({
      graphStats: { nodeCount: graph.nodes.length, edgeCount: graph.edges.length, hiddenCount: graph.nodes.length - visible.nodes.length, filteredNodeCount: visible.nodes.length, filteredEdgeCount: visible.edges.length },
    });
  }, [graph, visible]);

  // Worked out over short tasks (a large graph's drawing data took 150–250 ms in one), and kept
  // with the model: the view opened again on the same graph and settings draws at once. The
  // canvas keeps showing the data before a change until the new data is ready.
  const drawDeps = [visible, colorMode, labelMode, mode, edgeColorHex, edgeStrengthPercent, edgeLabelsAlwaysVisible, novelMode, foreshadowing];
  const drawn = useKeptInSlices('drawn', visible, drawDeps, (v) =>
    drawnGraphSteps(v, { colorMode, labelMode, graphMode: mode, edgeColorHex, edgeStrengthPercent, edgeLabelsAlwaysVisible, novelMode, foreshadowingStatus: foreshadowing, positions: new Map() }),
  );

  // Chosen once, when there is first something to draw: switching from the lazy one to the loaded
  // one would mount the canvas twice.
  const canvasType = useRef<CanvasComponent | typeof LazyGraphCanvas | null>(null);
  if (drawn && !canvasType.current) canvasType.current = loadedCanvas ?? LazyGraphCanvas;
  const GraphCanvas = canvasType.current ?? LazyGraphCanvas;

  const openNode = useCallback(
    async (id: string) => {
      const node = graph?.nodes.find((n) => n.id === id);
      if (!node) return;
      try {
        const text = await readFile(node.path);
        useWikiStore.getState().setSelectedFile(node.path);
        useWikiStore.setState({ fileContent: text });
      } catch (err) {
        console.error('Failed to open wiki page:', err);
      }
    },
    [graph],
  );

  const state = !project ? 'no-project' : data.phase === 'error' ? 'error' : !graph ? 'loading' : graph.nodes.length === 0 ? 'empty' : displayMode;
  const menuNode = menu && graph ? graph.nodes.find((n) => n.id === menu.id) : undefined;

  return (
    <section ref={section} className="kv-graph" data-state={state} data-selected-file={selectedFile ?? ''}>
      <header className="kv-graph-head">
        <div className="kv-graph-crumb">
          <span>{project?.name ?? ''}</span>
          <span>/</span>
          <span>小说图谱</span>
        </div>
        <h1 className="kv-graph-title">看见故事里的连接。</h1>
      </header>
      {state === 'no-project' && <p className="kv-graph-state">打开项目以查看关系图</p>}
      {state === 'loading' && <p className="kv-graph-state">正在构建关系图...</p>}
      {state === 'error' && (
        <div className="kv-graph-state">
          <p>{data.error}</p>
          <button type="button" className="kv-graph-btn" onClick={data.rebuild}>
            重试
          </button>
        </div>
      )}
      {state === 'empty' && (
        <div className="kv-graph-state">
          <p>暂无页面</p>
          <p className="kv-graph-muted">{novelMode ? '导入大纲以开始构建小说图谱' : '导入资料以开始构建知识图谱'}</p>
        </div>
      )}
      {state === 'graph' && !drawn && <p className="kv-graph-state">正在构建关系图...</p>}
      {state === 'graph' && drawn && graph && visible && (
        <div className="kv-graph-stage">
          {!canDrawWebGL() ? (
            <div className="kv-graph-adjusting">当前环境无法绘制关系图（不支持 WebGL），可切换到文档或脑图模式。</div>
          ) : adjusting ? (
            <div className="kv-graph-adjusting">调整中...</div>
          ) : (
            <Suspense fallback={<div className="kv-graph-adjusting">正在构建关系图...</div>}>
            <GraphCanvas
              // A graph that needs other WebGL programs (its size crossed a threshold) gets a canvas made with them.
              key={`${epoch}:${Object.values(canvasPrograms(edgeStyle, drawn.nodes.length, drawn.edges.length)).join(':')}`}
              nodes={drawn.nodes}
              edges={drawn.edges}
              signature={drawn.signature}
              edgeStyle={edgeStyle}
              labelMode={labelMode}
              highlighted={highlighted}
              onNodeClick={(id) => void openNode(id)}
              onNodeMenu={(id, x, y) => setMenu({ id, x, y })}
              onCloseMenu={() => setMenu(null)}
              onApi={(a) => (api.current = a)}
            />
            </Suspense>
          )}
          <div className="kv-graph-zoom">
            <button type="button" title="放大" aria-label="放大" onClick={() => api.current?.zoomIn()}>
              ＋
            </button>
            <button type="button" title="缩小" aria-label="缩小" onClick={() => api.current?.zoomOut()}>
              －
            </button>
            <button type="button" title="重置视图" aria-label="重置视图" onClick={() => api.current?.reset()}>
              ⟲
            </button>
          </div>
          {showFilters && <FilterPanel graph={graph} visible={visible} mode={mode} novelMode={novelMode} filter={filter} onChange={setFilter} onReset={() => (setFilter(EMPTY_FILTER), setMenu(null))} />}
          <GraphLegend graph={graph} visibleNodes={visible.nodes} colorMode={colorMode} novelMode={novelMode} filter={filter} onChange={setFilter} />
          {insightsOpen && <InsightsPanel surprising={data.surprising} gaps={data.gaps} onHighlight={setHighlighted} onDismiss={data.dismissSurprising} onClose={() => useGraphViewStore.getState().setInsightsOpen(false)} />}
          {menu && menuNode && (
            <NodeMenu
              node={menuNode}
              graph={graph}
              x={menu.x}
              y={menu.y}
              novelMode={novelMode}
              onProfile={() => {
                setMenu(null);
                if (projectPath) void openProfileFromMenu(projectPath, menuNode);
              }}
              onHide={() => {
                setFilter((f) => ({ ...f, hiddenNodeIds: new Set([...f.hiddenNodeIds, menuNode.id]) }));
                setMenu(null);
              }}
            />
          )}
        </div>
      )}
      {state === 'document' && visible && projectPath && <DocumentView nodes={visible.nodes} edges={visible.edges} projectPath={projectPath} />}
      {state === 'mindmap' && visible && <MindMapView nodes={visible.nodes} edges={visible.edges} />}
    </section>
  );
}
