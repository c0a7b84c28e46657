// Writing chosen works one file at a time: one save dialog, one build, one guarded write each.
import { invokeWithBytes } from '../../platform';
import { save, type SaveDialogOptions } from '../../platform/dialog';
import { buildDocxExport, buildTxtExport, EXPORT_LIMIT_BYTES, toExportFileName } from './builders';
import type { ExportWork } from './gather';

export type ExportFormat = 'txt' | 'docx';

export interface ExportRunResult {
  status: 'success' | 'cancelled';
  exportedCount: number;
}

export interface ExportOutput {
  saveFile: (options: SaveDialogOptions) => Promise<string | null>;
  writeBinary: (path: string, bytes: Uint8Array) => Promise<void>;
}

export const EXPORT_TEXT = {
  tooLarge: '导出文件超过 64 MiB 限制，请缩小导出范围。',
  writeFailed: '导出文件写入失败，请检查保存位置和磁盘空间。',
} as const;

const FILTERS: Record<ExportFormat, { name: string; extensions: string[] }> = {
  txt: { name: 'UTF-8 文本', extensions: ['txt'] },
  docx: { name: 'Word 文档', extensions: ['docx'] },
};

export const defaultExportOutput: ExportOutput = {
  saveFile: (options) => save(options),
  async writeBinary(path, bytes) {
    // Checked again here, before the bytes are sent (as a text a third larger where the bridge
    // carries no binary body).
    if (bytes.length > EXPORT_LIMIT_BYTES) throw new Error(EXPORT_TEXT.tooLarge);
    await invokeWithBytes('write_export_file', { path }, 'contentsBase64', bytes);
  },
};

export async function exportWorksToFiles(works: ExportWork[], format: ExportFormat, output: ExportOutput, goOn: () => boolean): Promise<ExportRunResult> {
  let exportedCount = 0;
  for (const work of works) {
    if (!goOn()) return { status: 'cancelled', exportedCount };
    const path = await output.saveFile({ defaultPath: `${toExportFileName(work.title)}.${format}`, filters: [FILTERS[format]] });
    if (!path) return { status: 'cancelled', exportedCount };
    const bytes = format === 'txt' ? buildTxtExport(work) : buildDocxExport(work);
    if (bytes.length > EXPORT_LIMIT_BYTES) throw new Error(EXPORT_TEXT.tooLarge);
    try {
      await output.writeBinary(path, bytes);
    } catch {
      throw new Error(EXPORT_TEXT.writeFailed);
    }
    exportedCount += 1;
  }
  return { status: 'success', exportedCount };
}
