// The graph view's data: the project's knowledge graph rebuilt whenever the data version moves,
// its insights, and the refresh function published into the workspace store while mounted.
import { useCallback, useEffect, useRef, useState } from 'react';
import { normalizeComparablePath } from '../../lib/path-utils';
import { useWikiStore } from '../../project/wiki-store';
import { buildWikiGraph, detectKnowledgeGaps, findSurprisingConnections, type KnowledgeGap, type SurprisingConnection, type WikiGraph } from '../graph-model';

export type GraphPhase = 'loading' | 'error' | 'ready';

export interface KnowledgeGraphState {
  graph: WikiGraph | null;
  phase: GraphPhase;
  error: string;
  surprising: SurprisingConnection[];
  gaps: KnowledgeGap[];
  dismissSurprising: (key: string) => void;
  rebuild: () => void;
}

export function useKnowledgeGraph(projectPath: string | null): KnowledgeGraphState {
  const dataVersion = useWikiStore((s) => s.dataVersion);
  const [graph, setGraph] = useState<WikiGraph | null>(null);
  const [phase, setPhase] = useState<GraphPhase>('loading');
  const [error, setError] = useState('');
  const [surprising, setSurprising] = useState<SurprisingConnection[]>([]);
  const [gaps, setGaps] = useState<KnowledgeGap[]>([]);
  const [tick, setTick] = useState(0);
  const run = useRef(0);

  useEffect(() => {
    if (!projectPath) return;
    const id = ++run.current;
    setPhase((p) => (graph ? p : 'loading'));
    buildWikiGraph(normalizeComparablePath(projectPath)).then(
      (g) => {
        if (id !== run.current) return;
        setGraph(g);
        setSurprising(findSurprisingConnections(g.nodes, g.edges, g.communities));
        setGaps(detectKnowledgeGaps(g.nodes, g.edges, g.communities));
        setPhase('ready');
      },
      (err) => {
        if (id !== run.current) return;
        setError((err instanceof Error && err.message) || '构建图谱失败');
        setPhase('error');
      },
    );
    // A rebuild keeps the old picture on screen until the new graph is there.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [projectPath, dataVersion, tick]);

  const rebuild = useCallback(() => setTick((t) => t + 1), []);
  useEffect(() => {
    useWikiStore.setState({ refreshGraph: rebuild });
    return () => {
      if (useWikiStore.getState().refreshGraph === rebuild) useWikiStore.setState({ refreshGraph: null });
    };
  }, [rebuild]);

  const dismissSurprising = useCallback((key: string) => setSurprising((list) => list.filter((s) => s.key !== key)), []);
  return { graph, phase, error, surprising, gaps, dismissSurprising, rebuild };
}
