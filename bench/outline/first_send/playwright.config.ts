// The outline assistant's first send drives Debian's Chromium against kavi-serve on two generated novels.
import { chromiumBenchConfig } from '../../node-bench-config';

export default chromiumBenchConfig({ timeout: 20 * 60_000 });
