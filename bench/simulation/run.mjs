// Bundles the simulation engine benchmark for Node and runs it (started with --expose-gc, so the
// heap it prints is measured after a collection).
import { runBundled } from '../runner.mjs';

await runBundled('bench/simulation/simulation.ts');
