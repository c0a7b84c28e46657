// Helpers shared by the chapter, outline and knowledge trees.
import { normalizePath } from './path-utils';

export type ScrollOutcome = 'selected' | 'end' | null;

export function scrollTreeToSelection(tree: HTMLElement | null, selectedPath: string | null | undefined): ScrollOutcome {
  const viewport = tree?.closest('[data-slot="scroll-area-viewport"]') as HTMLElement | null;
  if (!tree || !viewport) return null;
  if (selectedPath) {
    const wanted = normalizePath(selectedPath);
    const rows = tree.querySelectorAll<HTMLElement>('[data-page-path]');
    for (const row of rows) {
      if (row.dataset.pagePath === wanted) {
        row.scrollIntoView({ block: 'center' });
        return 'selected';
      }
    }
    return null;
  }
  viewport.scrollTop = viewport.scrollHeight;
  return 'end';
}

export interface TreeNode {
  name: string;
  path: string;
  is_dir?: boolean;
  children?: TreeNode[];
}

export function filterTreeByQuery<T extends TreeNode>(nodes: T[], query: string, titles: Record<string, string> = {}): T[] {
  const q = query.trim().toLocaleLowerCase();
  if (!q) return nodes;
  const walk = (list: T[]): T[] => {
    const out: T[] = [];
    for (const node of list) {
      const label = `${node.name} ${titles[node.path] ?? ''}`.toLocaleLowerCase();
      if (label.includes(q)) {
        out.push(node);
        continue;
      }
      if (node.children?.length) {
        const kept = walk(node.children as T[]);
        if (kept.length) out.push({ ...node, children: kept });
      }
    }
    return out;
  };
  return walk(nodes);
}

export const DE_AI_REVIEW_STATUS_LABELS = {
  pending: '等待中',
  generating: '生成中',
  ready: '待确认',
  confirmed: '已确认',
  failed: '失败',
  cancelled: '已取消',
} as const;

export type DeAiReviewStatus = keyof typeof DE_AI_REVIEW_STATUS_LABELS;
