// The search benchmarks run in Node against kavi-serve (no browser), one after the other.
import { nodeBenchConfig } from '../node-bench-config';

export default nodeBenchConfig;
