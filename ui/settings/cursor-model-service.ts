// The Cursor part of the model list: the agent's own catalogue (asked from the back end), the rule
// that keeps only the proxy's names the agent can run, and the proxy list remembered for later.
import { filterCursorCliModelsByAcpCatalog } from '../llm/cursor/model-names';
import { setCursorProxyModels } from '../llm/cursor/proxy';
import { invoke } from '../platform';

/** What the Cursor bridge supplies to the model list: its agent's catalogue and the matching rule. */
export interface CursorModelService {
  acpCatalog: () => Promise<unknown>;
  intersect: (proxyIds: string[], catalog: Array<{ name: string; modelId: string }>) => string[];
  remember: (ids: string[]) => void;
}

export const cursorModelService: CursorModelService = {
  acpCatalog: () => invoke<unknown>('cursor_cli_acp_models'),
  intersect: filterCursorCliModelsByAcpCatalog,
  remember: setCursorProxyModels,
};
