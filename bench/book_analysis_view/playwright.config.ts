// The book analysis view's benchmark runs the view in Debian's Chromium against kavi-serve.
import { chromiumBenchConfig } from '../node-bench-config';

export default chromiumBenchConfig();
