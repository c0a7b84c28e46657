// The context engine's public face: the outline readers, the data sources and their registry, the
// context pack with its trimming and prompt, the searches, revision feedback, the story framework
// store and the reference chapter notes.
export * from './outline-index';
export { chineseNumeral, chapterExtract, chapterRangeOf } from './outline-match';
export * from './data-sources';
export * from './context-pack';
export * from './context-search';
export * from './revision-feedback';
export * from './story-framework';
export { buildSectionBriefing } from './section-briefing';
export {
  buildChapterMetaEntry,
  computeDialogueRatio,
  estimateSceneCount,
  excerptChapterBody,
  formatChapterMetaForMarkdown,
  loadChapterMeta,
  scoreChapterMeta,
  selectRelevantChapters,
  upsertChapterMeta,
  type ChapterAnnotation,
  type ChapterMetaEntry,
  type ChapterMetaFileOps,
  type ChapterMetaStore,
} from '../project/book-analysis/chapter-meta';
