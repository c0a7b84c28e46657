// The graph view's data: the open novel's knowledge graph model, from the catalogue (kept between
// opens of the view and updated as the catalogue changes), its insights, and the refresh function
// published into the workspace store while mounted.
import { useCallback, useEffect, useRef, useState } from 'react';
import { normalizeComparablePath } from '../../lib/path-utils';
import { catalogueUpToDate, useCatalogue, useCatalogueStore } from '../../project/catalogue';
import { useWikiStore } from '../../project/wiki-store';
import type { KnowledgeGap, SurprisingConnection, WikiGraph } from '../graph-model';
import { graphModelFor, keptGraphModel, type GraphModel } from '../graph-source';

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

const messageOf = (err: unknown) => {
  const text = err instanceof Error ? err.message : typeof err === 'string' ? err : '';
  return /[\u4e00-\u9fff]/.test(text) ? text : '构建图谱失败';
};

export function useKnowledgeGraph(projectPath: string | null): KnowledgeGraphState {
  const root = projectPath ? normalizeComparablePath(projectPath) : null;
  const data = useCatalogue(root);
  const catalogueError = useCatalogueStore((s) => (root && s.projectPath === root && s.status === 'error' ? s.error : null));
  const dataVersion = useWikiStore((s) => s.dataVersion);
  const [model, setModel] = useState<GraphModel | null>(null);
  const [phase, setPhase] = useState<GraphPhase>('loading');
  const [error, setError] = useState('');
  const [dismissed, setDismissed] = useState<ReadonlySet<string>>(new Set());
  const run = useRef(0);

  // A model kept from an earlier open shows at once, before the catalogue is asked again.
  useEffect(() => {
    if (!root) return;
    const kept = keptGraphModel(root);
    if (!kept) return;
    const id = ++run.current;
    kept.then(
      (m) => {
        if (id !== run.current) return;
        setModel(m);
        setPhase('ready');
      },
      () => undefined,
    );
  }, [root]);

  useEffect(() => {
    if (!data) return;
    const id = ++run.current;
    graphModelFor(data, useWikiStore.getState().dataVersion).then(
      (m) => {
        if (id !== run.current) return;
        setModel(m);
        setPhase('ready');
      },
      (err) => {
        if (id !== run.current) return;
        setError(messageOf(err));
        setPhase('error');
      },
    );
  }, [data]);

  useEffect(() => {
    if (!catalogueError) return;
    setError(catalogueError);
    setPhase('error');
  }, [catalogueError]);

  // The page's own writes reach the catalogue through its change pull; a data version bump (a
  // profile saved, pages merged) asks for that pull at once.
  const rebuild = useCallback(() => {
    if (!root) return;
    setPhase((p) => (p === 'error' ? 'loading' : p));
    catalogueUpToDate(root).catch((err) => {
      setError(messageOf(err));
      setPhase('error');
    });
  }, [root]);
  const first = useRef(true);
  useEffect(() => {
    if (first.current) {
      first.current = false;
      return;
    }
    rebuild();
  }, [dataVersion, rebuild]);

  useEffect(() => {
    useWikiStore.setState({ refreshGraph: rebuild });
    return () => {
      if (useWikiStore.getState().refreshGraph === rebuild) useWikiStore.setState({ refreshGraph: null });
    };
  }, [rebuild]);

  const dismissSurprising = useCallback((key: string) => setDismissed((d) => new Set([...d, key])), []);
  const surprising = model ? model.surprising.filter((s) => !dismissed.has(s.key)) : [];
  return { graph: model?.graph ?? null, phase: model || phase === 'error' ? phase : 'loading', error, surprising, gaps: model?.gaps ?? [], dismissSurprising, rebuild };
}
