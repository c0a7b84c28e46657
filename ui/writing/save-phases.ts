// Save phases of the open document and of the final-chapter save, with the texts the writer reads.
export type SavePhase = 'loaded' | 'pending' | 'saving' | 'saved' | 'error' | 'conflict' | 'load-error';
export type RetryAction = 'format' | 'title' | 'final';

export interface SaveState {
  path: string;
  phase: SavePhase;
  retryAction?: RetryAction;
  /** Why a document could not be opened (the back end's own words, e.g. a file too large to open). */
  message?: string;
}

export const SAVE_PHASE_TEXT: Record<SavePhase, string> = {
  loaded: '',
  pending: '等待自动保存…',
  saving: '正在保存…',
  saved: '',
  error: '保存失败，修改尚未保存',
  conflict: '文件已在外部修改，当前内容尚未保存；请核对原文件',
  'load-error': '读取文件失败，请重新打开文档',
};

export type FinalSavePhase =
  | 'saving'
  | 'saved'
  | 'reingesting'
  | 'ingested'
  | 'ingest_failed'
  | 'ingest_no_llm'
  | 'ingest_no_chapter_number'
  | 'ingest_not_final'
  | 'ingest_extract_failed';

export interface FinalChapterSave {
  projectPath: string;
  filePath: string;
  saving: boolean;
  phase: FinalSavePhase | null;
  params?: Record<string, string | number>;
}

const FINAL_TEXT: Record<FinalSavePhase, string> = {
  saving: '正在保存...',
  reingesting: '正在保存...',
  saved: '已保存为正式章节',
  ingested: '正式章节已保存并生成快照：第{{chapter}}章',
  ingest_failed: '章节已保存为正式章节，但快照生成失败。请检查 LLM 配置后重试。',
  ingest_no_llm: '章节已保存为正式章节，但未配置 LLM API Key，无法自动生成快照。请在设置中配置 LLM 后重新保存。',
  ingest_no_chapter_number: '章节已保存为正式章节，但快照生成失败：章节编号无效。请在章节2栏中重命名章节以修正编号。',
  ingest_not_final: '章节已保存为正式章节，但快照生成失败：章节状态异常，请检查章节是否正确标记为终稿。',
  ingest_extract_failed: '章节已保存为正式章节，但快照生成失败：LLM 生成超时或返回格式错误，请重试。',
};

export const UNFINISHED_FINAL_TEXT = '正式章节保存未完成，请核对文件后重试。';

export function finalSaveText(phase: FinalSavePhase, params: Record<string, string | number> = {}): string {
  return FINAL_TEXT[phase].replace(/\{\{(\w+)\}\}/g, (_m, key: string) => String(params[key] ?? ''));
}

export function asFinalChapterSave(value: unknown): FinalChapterSave | null {
  if (!value || typeof value !== 'object') return null;
  const v = value as Partial<FinalChapterSave>;
  return typeof v.projectPath === 'string' && typeof v.filePath === 'string' ? (v as FinalChapterSave) : null;
}
