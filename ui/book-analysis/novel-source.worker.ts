// Does one part of the work on a chosen novel's text (its check and chapters, or its digests and
// fingerprint) off the page's main thread.
import { answerNovelSource, type NovelSourcePart } from './novel-source-work';

self.onmessage = async (ev: MessageEvent<{ id: number; part: NovelSourcePart; text: string; fileSize: number | null }>) => {
  const { id, part, text, fileSize } = ev.data;
  (self as unknown as Worker).postMessage({ id, ...(await answerNovelSource(part, text, fileSize)) });
};
