// The retrieval-graph benchmark runs in Node against kavi-serve (no browser).
import { nodeBenchConfig } from '../node-bench-config';

export default nodeBenchConfig;
