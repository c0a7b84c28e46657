// The simulation view benchmark: Debian's Chromium against kavi-serve (the engine benchmark,
// run.mjs, runs in Node on its own).
import { chromiumBenchConfig } from '../node-bench-config';

export default chromiumBenchConfig({ args: ['--disable-gpu'] });
