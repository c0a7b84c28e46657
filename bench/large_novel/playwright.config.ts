// The web-novel-length benchmark drives Debian's Chromium against kavi-serve, one figure after the other.
import { chromiumBenchConfig } from '../node-bench-config';

export default chromiumBenchConfig({ timeout: 30 * 60_000 });
