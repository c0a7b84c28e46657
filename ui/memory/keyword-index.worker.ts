// Works out the keyword index's facts of many pages off the page's main thread, so indexing a
// novel's knowledge folder never freezes the editor. In: {id, pages: [name, text][]}; out: {id,
// facts} with each page's grams in transferred buffers.
import { indexedFacts } from './keyword-grams';

self.onmessage = (ev: MessageEvent<{ id: number; pages: Array<[string, string]> }>) => {
  const { id, pages } = ev.data;
  try {
    const facts = pages.map(([name, text]) => indexedFacts(name, text));
    const buffers = facts.flatMap((f) => [f.grams.keys.buffer, f.grams.counts.buffer]);
    (self as unknown as Worker).postMessage({ id, facts }, buffers);
  } catch (err) {
    (self as unknown as Worker).postMessage({ id, error: String(err) });
  }
};
