// What the outline assistant's turn reads of the novel's outline folder: through the Context Hub,
// on a plan of many chapter outline files, only the files its context shows.
import { createHash } from 'node:crypto';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { disposeAllContextHubs } from '../../context/hub/context-hub';
import { warmKeywordIndex } from '../../memory/keyword-index';
import { clearSearchCache } from '../../memory/search';
import { catalogueUpToDate, ensureCatalogue } from '../../project/catalogue';
import { installFakeFiles } from '../../project/test-support/fake-files';
import { freshScopes } from '../../project/test-support/fresh-scopes';
import { useWikiStore } from '../../project/wiki-store';
import type { FakeBridge } from '../../platform/test-support/fake-bridge';
import { prepareContext } from './live-turn';

const P = '/books/长河';
const O = `${P}/wiki/outlines`;
const BATCHES = 40;
let bridge: FakeBridge;

/** A plan as the long novel keeps it: a master outline, volumes, and chapter outlines in batches of twenty that name no chapter in their names. */
function writePlan(): void {
  bridge.put(`${O}/大纲/总纲.md`, '# 总纲\n全书主线：林渊寻灯。');
  for (let v = 1; v <= 3; v++) bridge.put(`${O}/卷纲/第${v}卷.md`, `## 第${v}卷\n卷${v}的走向：灯影${v}。`);
  for (let k = 1; k <= BATCHES; k++) {
    const rows = Array.from({ length: 20 }, (_, i) => `## 第${(k - 1) * 20 + i + 1}章\n- 本章目标：批${k}之${i + 1}`);
    bridge.put(`${O}/章纲/第${k}批章纲.md`, `# 第${k}批章纲\n${rows.join('\n')}`);
  }
}

const outlineReads = () =>
  bridge
    .commands()
    .flatMap((c) => (c.command === 'read_files' ? (c.args.paths as string[]) : c.command === 'read_file' ? [String(c.args.path)] : []))
    .filter((p) => p.startsWith(`${O}/`))
    .map((p) => p.slice(O.length + 1));

const turn = () =>
  prepareContext({ projectPath: P, sessionId: 'c1', task: '你好', intent: 'question', references: [], history: [], existingSummary: null, tokenBudget: 20_000, maxContextSize: 128_000, forceRefresh: false });

beforeEach(async () => {
  bridge = installFakeFiles();
  bridge.on('get_file_md5', (a) => {
    const text = bridge.text(String(a.path));
    if (text === undefined) throw `No such file: ${String(a.path)}`;
    return createHash('md5').update(text).digest('hex');
  });
  clearSearchCache();
  useWikiStore.setState({ novelMode: true });
  writePlan();
  await ensureCatalogue(P);
  // The novel's keyword index is built when it opens, before any turn: its first reading of every
  // page is no part of the turn.
  await warmKeywordIndex(P);
  bridge.calls = [];
});

afterEach(() => {
  disposeAllContextHubs();
  freshScopes();
});

describe("the outline assistant's turn on a plan of many outline files", () => {
  it('reads the master and volume outlines and none of the chapter outlines, which it does not show', async () => {
    const prepared = (await turn())!;
    prepared.afterRequest?.();
    expect([...new Set(outlineReads())].sort()).toEqual(['卷纲/第1卷.md', '卷纲/第2卷.md', '卷纲/第3卷.md', '大纲/总纲.md']);
    const context = `${prepared.stableCore}\n${prepared.dynamicContext}`;
    expect(context).toContain('全书主线：林渊寻灯');
    expect(context).toContain('灯影3');
    expect(context).not.toContain('批1之');
    // The outline folder's files come from the catalogue, not from a listing of it.
    expect(bridge.commands('list_directory').filter((c) => String(c.args.path).startsWith(O))).toEqual([]);
  });

  it('reads a volume outline again once it changes, and no other outline file', async () => {
    const first = (await turn())!;
    first.afterRequest?.();
    // The first turn's stores are written before the writer's next message.
    await first.saveSnapshot('a1');
    bridge.put(`${O}/卷纲/第2卷.md`, '## 第2卷\n改写后的走向：灯灭。');
    bridge.emitCatalogueChange(P);
    // The keyword index follows the change in the background, as it follows every page.
    await catalogueUpToDate(P);
    await warmKeywordIndex(P);
    const before = outlineReads().length;
    const again = (await turn())!;
    again.afterRequest?.();
    expect(outlineReads().slice(before)).toEqual(['卷纲/第2卷.md']);
    expect(again.dynamicContext).toContain('改写后的走向：灯灭');
    expect(again.dynamicContext).not.toContain('灯影2');
  });
});
