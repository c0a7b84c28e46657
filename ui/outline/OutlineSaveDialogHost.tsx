// The save dialog at the head of the queue, writing into the open project.
import { useCallback } from 'react';
import { useWikiStore } from '../project/wiki-store';
import { createDirectory, fileExists, readFile, realPath, writeFile, writeFileAtomic, writeFileIfAbsent } from '../project/fs';
import { refreshProjectState } from '../project/file-tree-refresh';
import { OutlineSaveDialog } from './OutlineSaveDialog';
import { clearSaveFailures, showOperationNotice, showSavedUnderNewName } from './outline-notices';
import { saveConfirmedDialog } from './save-confirm';
import { useOutlineSaveQueue } from './save-queue';
import type { OutlineSaveRequest } from './save-requests';
import { plannedReplacements, type SaveFormats } from './save-writer';

export function OutlineSaveDialogHost({ reloadVolumeDigest }: { reloadVolumeDigest?: () => void }) {
  const current = useOutlineSaveQueue((s) => s.current);
  const close = useOutlineSaveQueue((s) => s.close);
  const projectPath = useWikiStore((s) => s.project?.path ?? '');
  const findReplacements = useCallback(
    (requests: OutlineSaveRequest[], formats: SaveFormats) =>
      projectPath ? plannedReplacements({ outlineRoot: `${projectPath.replace(/\/+$/, '')}/wiki/outlines`, requests, formats, fileExists }) : Promise.resolve([]),
    [projectPath],
  );
  return (
    <OutlineSaveDialog
      item={current}
      onClose={close}
      findReplacements={findReplacements}
      onSave={(requests, formats) => {
        if (!projectPath) {
          showOperationNotice('保存失败：请先打开一个项目，再保存大纲');
          return undefined;
        }
        return saveConfirmedDialog(requests, formats, {
          projectPath,
          createFolder: createDirectory,
          fileExists,
          readFile,
          writeFile,
          writeFileAtomic,
          writeFileIfAbsent,
          realPath,
          refreshProject: () => refreshProjectState(projectPath),
          operationNotice: showOperationNotice,
          renamedNotice: showSavedUnderNewName,
          clearSaveFailures,
          closeDialog: close,
          reloadVolumeDigest,
        });
      }}
    />
  );
}
