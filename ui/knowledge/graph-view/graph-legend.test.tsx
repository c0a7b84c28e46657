import { cleanup, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import type { WikiGraph, WikiGraphNode } from '../graph-model';
import { GraphLegend } from './GraphPanels';

afterEach(cleanup);

const node = (id: string, type: string): WikiGraphNode => ({ id, label: id, type, path: `/p/wiki/${id}.md`, linkCount: 1, community: 0, sources: [] });
const graph: WikiGraph = {
  nodes: [node('甲', 'character'), node('乙', 'character'), node('丙', 'character'), node('第1章', 'chapter'), node('第2章', 'chapter'), node('城', 'location')],
  edges: [],
  communities: [],
};

function countOf(label: string): string | null {
  const row = screen.getByText(label).closest('.kv-graph-legend-row');
  return row?.querySelectorAll('.kv-graph-muted')[0]?.textContent ?? null;
}

describe('the graph legend', () => {
  it('counts the pages drawn now, and a hidden kind by all its pages with its hidden mark', () => {
    // Two characters filtered out by a preset or a hidden node, the chapters hidden as a kind.
    const visible = [graph.nodes[0], graph.nodes[5]];
    render(
      <GraphLegend graph={graph} visibleNodes={visible} colorMode="type" novelMode filter={{ hiddenTypes: new Set(['chapter']), hiddenNodeIds: new Set() }} onChange={() => {}} />,
    );
    expect(countOf('人物')).toBe('1');
    expect(countOf('地点')).toBe('1');
    expect(countOf('章节')).toBe('2');
    expect(screen.getByText('章节').closest('.kv-graph-legend-row')?.textContent).toContain('已隐藏');
  });
});
