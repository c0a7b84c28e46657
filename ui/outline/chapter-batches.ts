// A chapter outline arrives in batches of about three chapters: kept per conversation, written to
// a draft file so an interrupted series can continue, followed by the next batch's prompt until
// the story's range is covered, repaired once, and offered as one save request.
import { joinPath } from '../lib/path-utils';
import {
  buildChapterBatchPrompt,
  crossCheckAgainstVolumes,
  extractChapterOutlineBatch,
  extractChapterOutlineData,
  mergeChapterBatches,
  nextChapterBatch,
  readChapterOutlineData,
  validateChapterOutline,
  type ChapterOutlineData,
} from './chapter-outline';
import { renderChapterOutlineHtml } from './chapter-outline-html';
import { isHtmlPage } from './outline-templates';
import type { OutlineSaveDialogRequest } from './save-queue';
import type { OutlineSaveRequest } from './save-requests';
import type { VolumeOutlineData } from './volume-outline';

export const CHAPTER_DRAFT_FILE = '.kavi/章纲草稿.json';
export const CHAPTER_DIALOG_TITLE = '请确认要保存的章纲文件';
export const NEXT_BATCH_DISPLAY = '（系统提示：继续生成下一批章纲）';

export interface ChapterBatch { data: ChapterOutlineData; md: string }
export interface ChapterDraft { conversationId: string; title: string; batches: ChapterBatch[]; updatedAt: number }

export interface DraftFs {
  read(path: string): Promise<string>;
  write(path: string, text: string): Promise<void>;
  remove(path: string): Promise<void>;
  mkdir(path: string): Promise<void>;
}

/** A draft as stored; a foreign or broken file reads as no draft. */
export function parseChapterDraft(text: string): ChapterDraft | null {
  let raw: unknown;
  try {
    raw = JSON.parse(text);
  } catch {
    return null;
  }
  if (typeof raw !== 'object' || raw === null || Array.isArray(raw)) return null;
  const o = raw as Record<string, unknown>;
  if (typeof o.conversationId !== 'string' || o.conversationId.trim() === '' || !Array.isArray(o.batches)) return null;
  const batches: ChapterBatch[] = [];
  for (const b of o.batches) {
    if (typeof b !== 'object' || b === null) continue;
    const data = readChapterOutlineData((b as Record<string, unknown>).data);
    if (data) batches.push({ data, md: typeof (b as Record<string, unknown>).md === 'string' ? ((b as Record<string, unknown>).md as string) : '' });
  }
  if (batches.length === 0) return null;
  return { conversationId: o.conversationId, title: typeof o.title === 'string' ? o.title : '', batches, updatedAt: typeof o.updatedAt === 'number' ? o.updatedAt : 0 };
}

// Draft failures are ignored on purpose: the draft only helps a series continue, and the batches
// are still held in memory while the panel is open.
export async function readChapterDraft(projectPath: string, fs: DraftFs): Promise<ChapterDraft | null> {
  try {
    return parseChapterDraft(await fs.read(joinPath(projectPath, CHAPTER_DRAFT_FILE)));
  } catch {
    return null;
  }
}

export async function writeChapterDraft(projectPath: string, draft: ChapterDraft, fs: DraftFs): Promise<void> {
  try {
    await fs.mkdir(joinPath(projectPath, '.kavi'));
    await fs.write(joinPath(projectPath, CHAPTER_DRAFT_FILE), JSON.stringify(draft, null, 2));
  } catch {
    // see above: a draft that cannot be written leaves the series to memory
  }
}

export async function deleteChapterDraft(projectPath: string, fs: DraftFs): Promise<void> {
  try {
    await fs.remove(joinPath(projectPath, CHAPTER_DRAFT_FILE));
  } catch {
    // an absent draft is the wanted end state
  }
}

const pad2 = (n: number) => String(n).padStart(2, '0');

export function chapterSaveRequest(batches: readonly ChapterBatch[], template: string): OutlineSaveRequest {
  const merged = mergeChapterBatches(batches.map((b) => b.data));
  const first = merged.chapters[0]?.n ?? 1;
  const last = merged.chapters[merged.chapters.length - 1]?.n ?? first;
  const content = batches.map((b) => b.md.trim()).filter((x) => x !== '').join('\n\n') || `# ${merged.title}`;
  return {
    targetFolder: '章纲',
    fileName: `章纲-第${pad2(first)}–${pad2(last)}章.md`,
    fileType: 'chapter-outline',
    writeMode: 'create',
    referencedSkills: ['ZhanggangSkill/zhanggangjiegouhua'],
    sourceIntent: merged.story.name ? `生成故事${merged.story.index} ${merged.story.name}的章纲` : '生成章纲的章纲',
    content,
    htmlContent: renderChapterOutlineHtml(merged, template),
    structuredData: JSON.stringify(merged, null, 2),
  };
}

export function completeChapterSaveRequest(request: OutlineSaveRequest, reply: string, template?: string): OutlineSaveRequest {
  if (request.fileType !== 'chapter-outline') return request;
  const out: OutlineSaveRequest = { ...request };
  const data = extractChapterOutlineData(reply);
  if (data && !out.structuredData) out.structuredData = JSON.stringify(data, null, 2);
  if (isHtmlPage(out.htmlContent)) return out;
  if (data) out.htmlContent = renderChapterOutlineHtml(data, template);
  else delete out.htmlContent;
  return out;
}

/** Chapter numbers a list of problems names ("第 {n} 章"). */
export function chaptersNamed(problems: readonly string[]): number[] {
  const out: number[] = [];
  for (const p of problems) for (const m of p.matchAll(/第 (\d+) 章/g)) out.push(Number(m[1]));
  return out;
}

export interface BatchEnv {
  projectPath: () => string | null;
  fs: DraftFs;
  template: () => string;
  volumes: () => readonly VolumeOutlineData[];
  /** Sends an internal, system-generated turn in the conversation. */
  sendInternal: (conversationId: string, prompt: string, display: string) => void;
  saveFailure: (text: string) => void;
  enqueue: (item: OutlineSaveDialogRequest) => void;
  now?: () => number;
}

const sameStory = (a: ChapterOutlineData, b: ChapterOutlineData) => a.story.index === b.story.index && a.story.range.trim() === b.story.range.trim();

export class ChapterBatchFlow {
  private kept = new Map<string, ChapterBatch[]>();
  private repaired = new Set<string>();
  // draft writes and deletes run one after another, so the delete after the last batch can never
  // be overtaken by that batch's write
  private drafts: Promise<void> = Promise.resolve();

  constructor(private readonly env: BatchEnv) {}

  batches(conversationId: string): readonly ChapterBatch[] {
    return this.kept.get(conversationId) ?? [];
  }

  reset(): void {
    this.kept.clear();
    this.repaired.clear();
  }

  /** Settles once every draft write and delete asked for so far is done. */
  settled(): Promise<void> {
    return this.drafts;
  }

  private queueDraft(step: () => Promise<void>): void {
    this.drafts = this.drafts.then(step);
  }

  /** Takes a reply holding a batch; false when the reply holds none. */
  handleReply(conversationId: string, reply: string): boolean {
    const batch = extractChapterOutlineBatch(reply);
    if (!batch) return false;
    const before = this.kept.get(conversationId) ?? [];
    const batches = before.length === 0 || sameStory(before[0].data, batch.data) ? [...before, batch] : [batch];
    this.kept.set(conversationId, batches);
    const merged = mergeChapterBatches(batches.map((b) => b.data));
    const projectPath = this.env.projectPath();
    if (projectPath) {
      const draft = { conversationId, title: merged.title, batches, updatedAt: (this.env.now ?? Date.now)() };
      this.queueDraft(() => writeChapterDraft(projectPath, draft, this.env.fs));
    }
    const next = nextChapterBatch(merged);
    if (next) {
      this.env.sendInternal(conversationId, buildChapterBatchPrompt({ data: merged, batch: next }), NEXT_BATCH_DISPLAY);
      return true;
    }
    const problems = [...validateChapterOutline(merged).problems, ...crossCheckAgainstVolumes(merged, this.env.volumes())];
    if (problems.length > 0) {
      const named = chaptersNamed(problems);
      if (!this.repaired.has(conversationId) && named.length > 0) {
        this.repaired.add(conversationId);
        const range = { from: Math.min(...named), to: Math.max(...named) };
        this.env.sendInternal(conversationId, buildChapterBatchPrompt({ data: merged, batch: range, problems }), NEXT_BATCH_DISPLAY);
        return true;
      }
      this.env.saveFailure(`章纲内容仍不完整（${problems.length} 项）：${problems[0]}已保留当前内容，可确认后写入。`);
    }
    this.kept.delete(conversationId);
    if (projectPath) this.queueDraft(() => deleteChapterDraft(projectPath, this.env.fs));
    this.env.enqueue({ title: CHAPTER_DIALOG_TITLE, mode: 'normal', requests: [chapterSaveRequest(batches, this.env.template())], characterDrafts: [] });
    return true;
  }

  /**
   * A user turn carrying the batch rule: a draft of the same conversation with chapters still to
   * write is restored and its next batch asked for instead; a finished draft is removed.
   */
  async continuation(conversationId: string): Promise<string | null> {
    const projectPath = this.env.projectPath();
    if (!projectPath) return null;
    await this.drafts;
    const draft = await readChapterDraft(projectPath, this.env.fs);
    if (!draft || draft.conversationId !== conversationId) return null;
    const merged = mergeChapterBatches(draft.batches.map((b) => b.data));
    const next = nextChapterBatch(merged);
    if (!next) {
      await deleteChapterDraft(projectPath, this.env.fs);
      return null;
    }
    this.kept.set(conversationId, draft.batches);
    return buildChapterBatchPrompt({ data: merged, batch: next });
  }
}
