// Works out the keyword index's facts of many pages off the page's main thread, so indexing a
// novel's knowledge folder never freezes the editor. In: {id, pages: [name, text][]}; out: {id,
// facts} with each page's grams in transferred buffers. In: {id, shards: InvertPage[][]}; out: {id,
// inversions}, each shard's grams turned round (keyword-grams.ts), also transferred.
import { indexedFacts, invertShard, type InvertPage, type ShardInversion } from './keyword-grams';

type Request = { id: number; pages: Array<[string, string]> } | { id: number; shards: InvertPage[][] };

const buffersOf = (inv: ShardInversion) => [inv.text, inv.label].flatMap((g) => [g.keys.buffer, g.starts.buffer, g.slots.buffer, g.counts.buffer]);

self.onmessage = (ev: MessageEvent<Request>) => {
  const req = ev.data;
  try {
    if ('shards' in req) {
      const inversions = req.shards.map(invertShard);
      (self as unknown as Worker).postMessage({ id: req.id, inversions }, inversions.flatMap(buffersOf));
      return;
    }
    const facts = req.pages.map(([name, text]) => indexedFacts(name, text));
    const buffers = facts.flatMap((f) => [f.grams.keys.buffer, f.grams.counts.buffer, f.grams.wordCounts.buffer]);
    (self as unknown as Worker).postMessage({ id: req.id, facts }, buffers);
  } catch (err) {
    (self as unknown as Worker).postMessage({ id: req.id, error: String(err) });
  }
};
