// The page side of the import benchmark drives Debian's Chromium against kavi-serve.
import { chromiumBenchConfig } from '../node-bench-config';

export default chromiumBenchConfig({ timeout: 20 * 60_000 });
