// What choosing an option of a review item does: save a query page, open a page, delete a page,
// create a page, or just mark the item handled. Actions come from the project's review file, so
// paths are kept inside the project's knowledge folder and a deletion asks the writer first.
import { confirm } from '../platform/dialog';
import { isPathInside, normalizePath } from '../lib/path-utils';
import { sanitizeFileStem, uniqueSiblingPath } from '../project/chapter-naming';
import { createDirectory, readFile, writeFile } from '../project/fs';
import { refreshProjectFileTree } from '../project/file-tree-refresh';
import type { ReviewItem } from '../project/review-store';
import { moveToProjectTrash } from '../project/trash';
import { useWikiStore } from '../project/wiki-store';

const ITEM_KINDS: Record<string, string> = { contradiction: '矛盾', duplicate: '可能重复', 'missing-page': '缺失页面', confirm: '需要确认', suggestion: '建议' };

/** How a review item shows its kind and its pages: a novel speaks of chapters, a knowledge base of pages. */
export function reviewItemLabels(type: string, novelMode: boolean): { kind: string; pages: string } {
  const kind = type === 'missing-page' && novelMode ? '缺失章节' : (ITEM_KINDS[type] ?? '建议');
  return { kind, pages: novelMode ? '章节' : '页面' };
}

export const SKIP_WORDS = ['skip', 'dismiss', 'ignore', '跳过', '忽略', 'approve', 'keep existing', 'no'];

export interface ActionDeps {
  confirm: (text: string) => Promise<boolean>;
  refreshTree: (projectPath: string) => Promise<void>;
  openInEditor: (path: string, content: string) => void;
  today: () => string;
}

export const defaultActionDeps: ActionDeps = {
  confirm: (text) => confirm(text, { title: '删除页面', kind: 'warning' }),
  refreshTree: (projectPath) => refreshProjectFileTree(projectPath),
  openInEditor: (path, content) => {
    const s = useWikiStore.getState();
    s.setSelectedFile(path);
    s.setFileContent(content);
    void s.setActiveView('wiki');
  },
  today: () => new Date().toISOString().slice(0, 10),
};

const root = (projectPath: string) => normalizePath(projectPath).replace(/\/+$/, '');
const knowledge = (projectPath: string) => `${root(projectPath)}/wiki`;

/** A page path named by an action, inside the knowledge folder; null for anything else. */
export function knowledgePath(projectPath: string, page: string): string | null {
  const p = normalizePath(page.trim());
  if (!p || p.split('/').includes('..')) return null;
  const base = knowledge(projectPath);
  const legacy = `${root(projectPath)}/KZ`;
  const abs = p.startsWith('/') || /^[A-Za-z]:\//.test(p) ? p : `${base}/${p.replace(/^(?:wiki|KZ)\//, '')}`;
  if (isPathInside(abs, legacy)) return `${base}${abs.slice(legacy.length)}`;
  return isPathInside(abs, base) && abs !== base ? abs : null;
}

function titleOfSaved(text: string): string {
  for (const line of text.split('\n')) {
    const t = line.trim();
    if (!t || t.startsWith('<!--')) continue;
    return [...t.replace(/^#+\s*/, '')].slice(0, 60).join('') || '已保存查询';
  }
  return '已保存查询';
}

function decodeSaved(payload: string): string {
  const bytes = Uint8Array.from(atob(payload), (c) => c.charCodeAt(0));
  return decodeURIComponent(new TextDecoder().decode(bytes));
}

async function appendUnderSection(path: string, heading: string, line: string, starter: string): Promise<void> {
  let text: string;
  try {
    text = await readFile(path);
  } catch {
    text = starter;
  }
  const lines = text.replace(/\s+$/, '').split('\n');
  const at = lines.findIndex((l) => l.trim() === heading);
  if (at < 0) lines.push('', heading, line);
  else {
    let end = at + 1;
    while (end < lines.length && !/^#{1,6}\s/.test(lines[end])) end += 1;
    while (end > at + 1 && !lines[end - 1].trim()) end -= 1;
    lines.splice(end, 0, line);
  }
  await writeFile(path, `${lines.join('\n')}\n`);
}

async function appendLog(projectPath: string, line: string): Promise<void> {
  const path = `${knowledge(projectPath)}/log.md`;
  let text: string;
  try {
    text = await readFile(path);
  } catch {
    text = '# Wiki Log\n';
  }
  await writeFile(path, `${text.replace(/\s+$/, '')}\n${line}\n`);
}

/** A page file for a title: the title's own characters (Chinese kept), dated, never over another. */
async function pageFile(projectPath: string, folder: string, title: string, date: string): Promise<{ path: string; link: string }> {
  const dir = `${knowledge(projectPath)}/${folder}`;
  await createDirectory(dir);
  const path = await uniqueSiblingPath(dir, `${sanitizeFileStem(title, 'page').slice(0, 50)}-${date}.md`);
  const name = path.slice(dir.length + 1).replace(/\.md$/, '');
  return { path, link: `${folder}/${name}` };
}

function pageType(action: string, kind: string): string {
  const a = action.toLowerCase();
  if (/entity|实体/.test(a)) return 'entity';
  if (/concept|概念/.test(a)) return 'concept';
  if (/comparison|compare|比较/.test(a)) return 'comparison';
  if (/synthesis|综合/.test(a)) return 'synthesis';
  if (kind === 'missing-page') return 'query';
  if (kind === 'contradiction' || kind === 'duplicate') return 'entity';
  return 'query';
}

const FOLDER: Record<string, string> = { query: 'queries', entity: 'entities', concept: 'concepts' };

/**
 * Runs an option's action; answers the label the item is resolved with, or null when the writer
 * declined the question and the item stays open.
 */
export async function runItemAction(item: ReviewItem, action: string, projectPath: string | null, deps: ActionDeps = defaultActionDeps): Promise<string | null> {
  const novel = useWikiStore.getState().novelMode;
  const trimmed = action.trim();
  if (!projectPath || SKIP_WORDS.includes(trimmed.toLowerCase())) return '已处理';
  const date = deps.today();

  if (trimmed.startsWith('save:')) {
    try {
      const text = decodeSaved(trimmed.slice(5))
        .replace(/<!--\s*save-worthy:[\s\S]*?-->/g, '')
        .replace(/<!--\s*sources:[\s\S]*?-->/g, '')
        .trim();
      const title = titleOfSaved(text);
      const page = await pageFile(projectPath, 'queries', title, date);
      await writeFile(page.path, `---\ntype: query\ntitle: ${JSON.stringify(title)}\ncreated: ${date}\ntags: []\n---\n\n${text}\n`);
      await appendUnderSection(`${knowledge(projectPath)}/index.md`, '## Queries', `- [[${page.link}|${title}]]`, '# Wiki Index\n');
      await appendLog(projectPath, `- ${date}: Saved query page \`${page.path.split('/').pop()}\``);
      await deps.refreshTree(projectPath);
      return novel ? '已保存到章节库' : '已保存到 Wiki';
    } catch (err) {
      console.error('审稿页面写入 wiki 失败:', err);
      return '保存失败';
    }
  }

  if (trimmed.startsWith('open:')) {
    const page = trimmed.slice(5).trim();
    for (const candidate of [page, `${page}.md`]) {
      const path = knowledgePath(projectPath, candidate);
      if (!path) continue;
      try {
        deps.openInEditor(path, await readFile(path));
        return novel ? `已打开章节：${page}` : `已打开页面：${page}`;
      } catch {
        // Try the next form of the name.
      }
    }
    return '打开失败';
  }

  if (trimmed.startsWith('delete:')) {
    const path = knowledgePath(projectPath, trimmed.slice(7));
    if (!path) {
      console.error('删除失败:', new Error(`拒绝删除知识库以外的路径：${trimmed.slice(7)}`));
      return '删除失败';
    }
    if (!(await deps.confirm(`确定要删除「${path.slice(knowledge(projectPath).length + 1)}」吗？删除后可在回收站中恢复。`))) return null;
    try {
      await moveToProjectTrash(projectPath, path, 'page');
      await deps.refreshTree(projectPath);
      return '已删除';
    } catch (err) {
      console.error('删除失败:', err);
      return '删除失败';
    }
  }

  try {
    const title = item.title.replace(/^(?:创建|保存|添加)[:：\s]*/, '').trim() || '未命名';
    const type = pageType(trimmed.startsWith('__create_page__:') ? trimmed.slice(16) : trimmed, item.type);
    const folder = FOLDER[type] ?? 'queries';
    const page = await pageFile(projectPath, folder, title, date);
    await writeFile(page.path, `---\ntype: ${type}\ntitle: ${JSON.stringify(title)}\ncreated: ${date}\ntags: []\nrelated: []\n---\n\n# ${title}\n\n${item.description}\n`);
    const heading = `## ${folder.charAt(0).toUpperCase()}${folder.slice(1)}`;
    await appendUnderSection(`${knowledge(projectPath)}/index.md`, heading, `- [[${page.link}|${title}]]`, '# Wiki Index\n');
    await appendLog(projectPath, `- ${date}: Created ${type} page \`${page.path.split('/').pop()}\` from review`);
    await deps.refreshTree(projectPath);
    useWikiStore.getState().bumpDataVersion();
    return novel ? `已创建：${title}` : `已创建页面：${title}`;
  } catch (err) {
    console.error('审稿创建页面失败:', err);
    return '创建失败';
  }
}
