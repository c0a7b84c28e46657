// The simulation worker: comparison work off the page's main thread. Message in and out:
// {id, type, payload}; a request of an unknown type gets no reply.
import { handleWorkerRequest, type WorkerRequest } from './worker-calc';

self.onmessage = (ev: MessageEvent<WorkerRequest>) => {
  const reply = handleWorkerRequest(ev.data);
  if (reply) (self as unknown as Worker).postMessage(reply);
};
