// The folder chooser of the shell's "打开已有" and "选择目录". Both the desktop window and a page
// served by kavi-serve have the bridge's chooser, which answers a real path; the browser's own
// directory picker answers only a folder's name, which cannot be opened or created in.
import { open } from '../platform/dialog';

export async function chooseFolder(startIn?: string | null): Promise<string | null> {
  const chosen = await open({ directory: true, multiple: false, title: '选择文件夹', defaultPath: startIn || undefined });
  return typeof chosen === 'string' && chosen ? chosen : null;
}
