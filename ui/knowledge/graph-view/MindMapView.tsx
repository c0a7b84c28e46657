// The mind-map display mode: kinds, then their nodes, then each node's neighbours, as nested boxes.
import { useMemo } from 'react';
import type { WikiGraphEdge, WikiGraphNode } from '../graph-model';
import { docKindLabel, mindMapTree, type MindMapNode } from './document-model';

function Branch({ node, depth }: { node: MindMapNode; depth: number }) {
  return (
    <li className="kv-mindmap-item" data-depth={depth}>
      <div className="kv-mindmap-box">{node.label}</div>
      {node.children.length > 0 && (
        <ul className="kv-mindmap-children">
          {node.children.map((c) => (
            <Branch key={c.id} node={c} depth={depth + 1} />
          ))}
        </ul>
      )}
    </li>
  );
}

export function MindMapView({ nodes, edges }: { nodes: readonly WikiGraphNode[]; edges: readonly WikiGraphEdge[] }) {
  const tree = useMemo(() => mindMapTree(nodes, edges, docKindLabel), [nodes, edges]);
  return (
    <div className="kv-mindmap" data-testid="graph-mindmap">
      <ul className="kv-mindmap-root">
        <Branch node={tree} depth={0} />
      </ul>
    </div>
  );
}
