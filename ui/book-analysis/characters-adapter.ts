// The characters skill in the scheduler: each chunk analyses the writer's chosen characters, the
// chunks' profiles merge into candidates, and publishing writes the character files, the quotes as
// evidence, the manifest entry and the context index, then starts the quality audit without
// waiting for it.
import type { LlmConfig, LlmRequestTrace } from '../llm';
import { loadBookMetadata } from '../project/book-analysis/library';
import { replaceAutomaticEvidence, type EvidenceSnippet } from '../project/book-analysis/evidence';
import type { AnalysisAdapter } from './analysis-adapter';
import { updateManifestModule } from './analysis-records';
import { characterEvidence, extractCharactersFromChapters } from './characters-extraction';
import { mergeCharacterRecords, normalizeName } from './characters-merge';
import { charactersFolder, persistCharacterToDisk, type BookCharacter } from './characters-records';
import { rebuildBookAnalysisContextIndex, type PublishingBook } from './context-index';
import { writeBookRecord } from './record-writes';
import { verifyInBackground } from './verification';

export interface CharacterPublishHooks {
  /** Writes nothing unless `after` succeeds. */
  replaceEvidence: (bookPath: string, skill: 'characters', snippets: EvidenceSnippet[], options?: { after?: Promise<unknown> }) => Promise<unknown>;
  /** With `publishing`, the book's manifest and evidence as its publish writes them. */
  rebuildContextIndex: (projectPath: string, publishing?: PublishingBook) => Promise<unknown>;
  /** Started, never awaited: the audit must not hold up or fail the publish. */
  verifyInBackground: (bookPath: string, skill: 'characters', llmConfig: LlmConfig, options: { onRequestTrace?: (trace: LlmRequestTrace) => void }) => unknown;
}

const defaultHooks: CharacterPublishHooks = {
  // The evidence file leaves in the batch of the character files, written at the same moment.
  replaceEvidence: (bookPath, skill, snippets, options) => replaceAutomaticEvidence(bookPath, skill, snippets, { writeFileAtomic: (path, contents) => writeBookRecord(bookPath, path, contents) }, options),
  rebuildContextIndex: (projectPath, publishing) => rebuildBookAnalysisContextIndex(projectPath, {}, publishing),
  verifyInBackground: (bookPath, skill, llmConfig, options) => verifyInBackground(bookPath, skill, llmConfig, options),
};

/** Waits for every write, then fails with the first failure: a publish reported as failed has no
 * write of its own still going on behind it. */
async function allWritten(writes: Array<Promise<unknown>>): Promise<void> {
  const settled = await Promise.allSettled(writes);
  const failed = settled.find((r): r is PromiseRejectedResult => r.status === 'rejected');
  if (failed) throw failed.reason;
}

const charactersOf = (result: Record<string, unknown> | undefined): BookCharacter[] => (Array.isArray(result?.characters) ? (result!.characters as BookCharacter[]) : []);

export function createCharactersAdapter(overrides: Partial<CharacterPublishHooks> = {}): AnalysisAdapter {
  const hooks = { ...defaultHooks, ...overrides };
  return {
    skill: 'characters',

    async runChunk(ctx) {
      const targets = ctx.task.targetCharacters ?? [];
      if (!targets.length) throw new Error('请先选择要深度分析的角色');
      const found = await extractCharactersFromChapters({
        bookPath: ctx.bookPath,
        selectedChapterIds: ctx.chunk.chapterIds,
        llmConfig: ctx.llmConfig,
        targetCharacters: targets,
        rangeStartOrder: ctx.task.range?.startOrder,
        signal: ctx.signal,
        onRequestTrace: ctx.onRequestTrace,
        onProgress: ctx.onProgress,
      });
      ctx.onProgress({ stageLabel: '角色区块分析完成', percentage: 100 });
      const evidence = characterEvidence(found.characters, { taskId: ctx.task.id, bookId: ctx.task.bookId, chunkId: ctx.chunk.id, startOrder: ctx.chunk.startOrder, chapterIds: ctx.chunk.chapterIds }, Date.now());
      const result: Record<string, unknown> = { characters: found.characters };
      if (found.warnings?.length) {
        result.warnings = found.warnings;
        // A chunk missing a character is not an answer to keep for the next run.
        result.cacheable = false;
      }
      return { result, evidence };
    },

    async aggregate(ctx) {
      ctx.onProgress({ stageLabel: '正在合并角色候选…', percentage: 93 });
      const merged = mergeCharacterRecords(ctx.chunks.flatMap((o) => charactersOf(o.result)));
      if (!merged.length) throw new Error('所选章节未识别到可提取角色，请确认章节正文包含有姓名的重要角色');
      ctx.onProgress({ stageLabel: `已选出 ${merged.length} 个候选角色`, percentage: 95 });
      return { characters: merged };
    },

    async publish(ctx) {
      ctx.onProgress({ stageLabel: '正在保存角色结果…', percentage: 97 });
      // Nothing is written unless the book's metadata is there; the evidence file and the manifest
      // are read meanwhile.
      const metadata = loadBookMetadata(ctx.bookPath).then((found) => {
        if (!found) throw new Error('未找到作品元数据，无法发布角色分析');
        return found;
      });
      const found = metadata.then(() => undefined);
      const characters = charactersOf(ctx.result);
      const names = new Set(characters.flatMap((c) => [c.name, ...(c.aliases ?? [])]).map(normalizeName));
      const kept = ctx.evidence.filter((e) => (e.tags ?? []).some((t) => names.has(normalizeName(String(t)))));
      const module = ctx.task.modules.characters;
      const range = module?.range ?? ctx.task.range ?? { startOrder: 1, endOrder: 1 };
      const folder = charactersFolder(ctx.bookPath);
      // The character files and the evidence are separate files, each written atomically (the
      // evidence under its lock), so they go out together. The manifest entry says the characters
      // are published, so it follows them; the context index is made of the manifest and the
      // evidence (the other books' files read meanwhile) and comes last.
      const evidence = hooks.replaceEvidence(ctx.bookPath, 'characters', kept, { after: found });
      const published = allWritten([found.then(() => allWritten(characters.map((c) => persistCharacterToDisk(ctx.bookPath, c)))), evidence]);
      // The context index is made of the manifest's new contents and leaves in the manifest's
      // batch, after it; should the manifest fail to land while the index did, the index is made
      // again from the files as they are.
      let asked = false;
      let contents!: { give: (m: unknown) => void; refuse: (e: unknown) => void };
      const manifestContents = new Promise<unknown>((give, refuse) => (contents = { give, refuse }));
      void manifestContents.catch(() => undefined);
      const manifest = updateManifestModule(
        ctx.bookPath,
        'characters',
        {
          ...module,
          skill: 'characters',
          status: 'completed',
          resultPath: folder,
          summary: `识别 ${characters.length} 个候选角色，覆盖第 ${range.startOrder}～${range.endOrder} 章，等待用户选择生成 Skill。`,
          updatedAt: Date.now(),
        },
        Date.now(),
        {
          after: published,
          asked: (next) => {
            asked = true;
            contents.give(next);
          },
        },
      );
      void manifest.catch((err: unknown) => {
        contents.refuse(err);
        if (asked) void Promise.resolve(hooks.rebuildContextIndex(ctx.projectPath)).catch(() => undefined);
      });
      const index = hooks.rebuildContextIndex(ctx.projectPath, { bookPath: ctx.bookPath, manifest: manifestContents, evidence, metadata });
      await allWritten([found, published, manifest, index]);
      ctx.onProgress({ stageLabel: '角色结果已发布', percentage: 100 });
      try {
        void Promise.resolve(hooks.verifyInBackground(ctx.bookPath, 'characters', ctx.llmConfig, { onRequestTrace: ctx.onRequestTrace })).catch((err) => console.warn('[characters-verify] 校验失败：', err));
      } catch (err) {
        console.warn('[characters-verify] 校验失败：', err);
      }
      return folder;
    },
  };
}
