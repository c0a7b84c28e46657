// The chat benchmarks run the chat panel in Debian's Chromium against kavi-serve, one at a time.
import { chromiumBenchConfig } from '../node-bench-config';

export default chromiumBenchConfig();
