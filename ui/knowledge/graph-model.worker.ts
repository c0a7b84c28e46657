// Builds the knowledge graph model off the page's main thread: the page sends the pages' facts as
// they change and asks for a build; the answer is the whole model.
import { createGraphBuilder, type GraphWorkerRequest } from './graph-builder';

const handle = createGraphBuilder();

self.onmessage = (ev: MessageEvent<GraphWorkerRequest>) => {
  const answer = handle(ev.data);
  if (answer) (self as unknown as Worker).postMessage(answer);
};
