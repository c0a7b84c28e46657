// The outline frame benchmark runs both chat panels in Debian's Chromium against kavi-serve.
import { chromiumBenchConfig } from '../../node-bench-config';

export default chromiumBenchConfig();
