// Runs the keyword index's work off the page's main thread, so indexing a novel's knowledge folder
// or loading its saved index never freezes the editor: a page's facts, a shard's inverted grams, a
// shard's text to be saved, a saved shard's pages (keyword-index-work.ts), each answer's buffers
// transferred.
import { answerIndexRequest, type IndexRequest } from './keyword-index-work';

self.onmessage = (ev: MessageEvent<IndexRequest>) => {
  const { answer, transfer } = answerIndexRequest(ev.data);
  (self as unknown as Worker).postMessage(answer, transfer);
};
