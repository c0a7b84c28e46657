// The comparison benchmarks: the line diff in Node beside its peers, the comparison pane in Debian's
// Chromium.
import { chromiumBenchConfig } from '../node-bench-config';

export default chromiumBenchConfig();
