// The import dialog's list of chosen novels: only .txt files, each path once (drive and network
// paths compared without case), each with its size; what was left out is said in one message.

export interface NovelImportFile {
  sourcePath: string;
  fileName: string;
  fileSize: number;
}

const fileNameOf = (path: string) => path.replace(/\\/g, '/').split('/').pop() ?? path;

export function comparablePath(path: string): string {
  const p = path.replace(/\\/g, '/');
  return /^[A-Za-z]:\//.test(p) || p.startsWith('//') ? p.toLowerCase() : p;
}

export async function addPickedFiles(current: NovelImportFile[], picked: string[], sizeOf: (path: string) => Promise<number>): Promise<{ files: NovelImportFile[]; lines: string[] }> {
  const files = [...current];
  const lines: string[] = [];
  const seen = new Set(files.map((f) => comparablePath(f.sourcePath)));
  for (const path of picked) {
    const name = fileNameOf(path);
    if (!/\.txt$/i.test(name)) {
      lines.push(`仅支持 TXT 文件，已跳过“${name}”`);
      continue;
    }
    const key = comparablePath(path);
    if (seen.has(key)) {
      lines.push(`重复文件“${name}”，已跳过`);
      continue;
    }
    try {
      files.push({ sourcePath: path, fileName: name, fileSize: await sizeOf(path) });
      seen.add(key);
    } catch {
      lines.push(`读取文件“${name}”失败，已跳过该文件`);
    }
  }
  return { files, lines };
}

export function formatFileSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  const units = ['KB', 'MB', 'GB'];
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit += 1;
  }
  return `${Number(value.toFixed(1))} ${units[unit]}`;
}
