// The work area of the view "trash": the entry chosen in the trash panel beside it, read-only, so
// the writer sees what a page held before restoring it or deleting it for good.
import { trashKindLabel } from '../project/trash';
import { useWikiStore } from '../project/wiki-store';

export function TrashContent() {
  const project = useWikiStore((s) => s.project);
  const entry = useWikiStore((s) => s.selectedTrashItem);
  const content = useWikiStore((s) => s.fileContent);
  if (!project) return null;
  if (!entry) {
    return (
      <div className="kv-trash-content kv-trash-content--empty" data-testid="trash-content">
        <p>在左侧回收站列表中选择一项，即可在这里查看它的内容；恢复或永久删除也在列表里。</p>
      </div>
    );
  }
  return (
    <article className="kv-trash-content" data-testid="trash-content" aria-label={`回收站内容：${entry.name}`}>
      <header className="kv-trash-content-head">
        <h2>{entry.name}</h2>
        <p>
          {trashKindLabel(entry.kind)} · 原位置 {entry.originalPath}
        </p>
      </header>
      {content ? <pre className="kv-trash-content-text">{content}</pre> : <p className="kv-trash-content-none">（文件夹或空白内容，无可预览的文字）</p>}
    </article>
  );
}
