// The knowledge-graph benchmark: Debian's Chromium drawing WebGL in software, against kavi-serve.
import { chromiumBenchConfig } from '../node-bench-config';

export default chromiumBenchConfig({ timeout: 30 * 60_000, width: 1440, args: ['--disable-gpu', '--disable-component-update', '--disable-sync'] });
