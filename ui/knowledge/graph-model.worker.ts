// Builds the knowledge graph model off the page's main thread: the page sends the pages' facts as
// they change and asks for a build; the answer is the whole model, in parts (see graph-builder).
import { createGraphBuilder, type GraphWorkerRequest } from './graph-builder';

const handle = createGraphBuilder();

self.onmessage = (ev: MessageEvent<GraphWorkerRequest>) => {
  for (const answer of handle(ev.data)) (self as unknown as Worker).postMessage(answer);
};
