// Bundles the agent-tool benchmark for Node and runs it.
import { runBundled } from './runner.mjs';

await runBundled('bench/agent_tools.ts');
