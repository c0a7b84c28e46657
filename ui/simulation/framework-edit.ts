// The pure edits of the framework editor: moving a node renumbers every node in the new order,
// and the node form's text of names becomes a list.
import type { StoryFramework, StoryNode } from './records';

export function moveNode(framework: StoryFramework, fromIndex: number, toIndex: number): StoryFramework {
  const ordered = [...framework.nodes].sort((a, b) => a.index - b.index);
  const from = ordered.findIndex((n) => n.index === fromIndex);
  const to = ordered.findIndex((n) => n.index === toIndex);
  if (from < 0 || to < 0 || from === to) return framework;
  const [moved] = ordered.splice(from, 1);
  ordered.splice(to, 0, moved);
  return { ...framework, nodes: ordered.map((n, i) => ({ ...n, index: i })) };
}

export const splitNames = (text: string) => text.split(/[,，、]/).map((s) => s.trim()).filter(Boolean);

export function replaceNode(framework: StoryFramework, index: number, patch: Partial<StoryNode>): StoryFramework {
  return { ...framework, nodes: framework.nodes.map((n) => (n.index === index ? { ...n, ...patch, index } : n)) };
}
