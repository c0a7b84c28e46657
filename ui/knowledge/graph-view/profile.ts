// The node profile page: opened from the node menu (created when missing) and edited inline in
// the document view. A page that exists but cannot be read is never replaced by the new-page text.
import { getFileName, normalizePath } from '../../lib/path-utils';
import { embedPage, isEmbeddingOn, type EmbeddingConfig } from '../../memory/embedding';
import { createDirectory, fileExists, readFile, writeFileAtomic } from '../../project/fs';
import { useWikiStore } from '../../project/wiki-store';
import type { WikiGraphNode } from '../graph-model';
import { newProfileText, profilePageId, profilePath } from './document-model';

const parentOf = (path: string) => normalizePath(path).slice(0, normalizePath(path).lastIndexOf('/'));
const messageOf = (err: unknown) => (err instanceof Error ? err.message : typeof err === 'string' ? err : '');

export interface ProfileDraft {
  path: string;
  text: string;
  /** Set when the existing page could not be read; saving is then refused. */
  readError: string | null;
}

export async function loadProfileDraft(projectPath: string, node: WikiGraphNode, now = new Date()): Promise<ProfileDraft | null> {
  const path = profilePath(projectPath, node);
  if (!path) return null;
  let exists: boolean;
  try {
    exists = await fileExists(path);
  } catch (err) {
    return { path, text: '', readError: `无法确认档案页是否存在：${messageOf(err) || '未知错误'}` };
  }
  if (!exists) return { path, text: newProfileText(node, now), readError: null };
  try {
    return { path, text: await readFile(path), readError: null };
  } catch (err) {
    return { path, text: '', readError: `读取档案页失败：${messageOf(err) || '未知错误'}，为避免覆盖原页面，已禁止保存。` };
  }
}

/** Writes the page atomically, embeds it when embeddings are on, selects it and rebuilds the graph. */
export async function saveProfile(draft: ProfileDraft, projectPath: string): Promise<string> {
  if (draft.readError) throw new Error(draft.readError);
  await createDirectory(parentOf(draft.path));
  await writeFileAtomic(draft.path, draft.text);
  const s = useWikiStore.getState();
  const config = s.embeddingConfig as EmbeddingConfig;
  let embedded = false;
  if (isEmbeddingOn(config) && config.model) {
    const title = /^title:\s*(.+)$/m.exec(draft.text)?.[1]?.trim() ?? profilePageId(draft.path);
    embedded = await embedPage(projectPath, profilePageId(draft.path), title, draft.text, config).catch(() => false);
  }
  s.setSelectedFile(draft.path);
  useWikiStore.setState({ fileContent: draft.text });
  s.bumpDataVersion();
  return embedded ? '已保存到真实档案页，并已更新向量索引。' : '已保存到真实档案页，图谱和脑图将自动刷新。';
}

/** The node menu's "编辑真实档案页": read or create the page, select it and switch to `sources`. */
export async function openProfileFromMenu(projectPath: string, node: WikiGraphNode): Promise<void> {
  try {
    const path = profilePath(projectPath, node);
    if (!path) throw new Error(`档案路径不在知识库内：${getFileName(node.path || node.label)}`);
    let text: string;
    let created = false;
    if (await fileExists(path)) text = await readFile(path);
    else {
      text = newProfileText(node, new Date());
      await createDirectory(parentOf(path));
      await writeFileAtomic(path, text);
      created = true;
    }
    const s = useWikiStore.getState();
    s.setSelectedFile(path);
    useWikiStore.setState({ fileContent: text });
    await s.setActiveView('sources');
    if (created) s.bumpDataVersion();
  } catch (err) {
    console.error('Failed to open graph node profile page:', err);
  }
}
