// The Cursor part of the model list: the agent's own catalogue (asked from the back end), the rule
// that keeps only the proxy's names the agent can run, and the proxy list remembered for later.
import { filterCursorCliModelsByAcpCatalog } from '../llm/cursor/model-names';
import { setCursorProxyModels } from '../llm/cursor/proxy';
import { invoke } from '../platform';
import type { CursorModelService } from './model-list';

export const cursorModelService: CursorModelService = {
  acpCatalog: () => invoke<unknown>('cursor_cli_acp_models'),
  intersect: filterCursorCliModelsByAcpCatalog,
  remember: setCursorProxyModels,
};
