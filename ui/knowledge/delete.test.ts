import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeBridge } from '../platform/test-support/fake-bridge';
import { installFakeFiles } from '../project/test-support/fake-files';
import { keywordIndex, resetKeywordIndexesForTests } from '../memory/keyword-index';
import { ensureCatalogue, knowledgeEntries } from '../project/catalogue';
import { listProjectTrash } from '../project/trash';
import { cascadeDeleteWikiPagesWithRefs } from './delete';

const P = '/书/长夜';
const W = `${P}/wiki`;
let bridge: FakeBridge;

beforeEach(() => {
  bridge = installFakeFiles();
  resetKeywordIndexesForTests();
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});

const fm = (lines: string, body: string) => `---\n${lines}\n---\n\n${body}`;

function fixture() {
  bridge.put(`${W}/entities/张三.md`, fm('title: "张三（主角）"\ntype: character', '# 张三\n'));
  bridge.put(`${W}/entities/zhangsan.md`, fm('title: "章三"', '# 章三\n'));
  bridge.put(`${W}/entities/zhang-san.md`, fm('title: "Zhang San"', '# Zhang San\n'));
  bridge.put(`${W}/entities/李四.md`, fm('title: "李四"\nrelated: ["张三", "[[张三（主角）]]", "王五"]', '见[[张三]]与[[张三（主角）|老张]]，还有[[王五]]。\n- [[张三]] — 敌对\n'));
  bridge.put(`${W}/index.md`, '# Wiki Index\n\n## Entities\n- [[张三]] — 主角\n* [[张三（主角）|主角]]\n- [[李四]] — 配角\n\n主角是[[张三]]，配角是李四。\n');
  bridge.put(`${W}/sources/book.md`, fm('title: "原书"\ntype: source', '# 原书\n'));
  bridge.put(`${W}/media/book/p1.png`, 'png');
  bridge.put(`${W}/entities/王五.md`, fm('title: "王五"', '认识[[zhangsan]]、[[zhang-san]]和[[Zhang San]]。\n'));
}

describe('deleting knowledge pages with their references', () => {
  it('moves the page to the trash and unlinks every spelling of it', async () => {
    fixture();
    const res = await cascadeDeleteWikiPagesWithRefs(P, [`${W}/entities/张三.md`]);
    expect(res).toEqual({ deletedPaths: [`${W}/entities/张三.md`], rewrittenFiles: 2 });
    expect(bridge.exists(`${W}/entities/张三.md`)).toBe(false);
    expect((await listProjectTrash(P)).map((e) => e.originalPath)).toEqual([`${W}/entities/张三.md`]);
    const li = bridge.text(`${W}/entities/李四.md`)!;
    expect(li).toContain('related: ["王五"]');
    expect(li).toContain('见张三与老张，还有[[王五]]。\n- 张三 — 敌对\n');
    expect(bridge.text(`${W}/index.md`)).toBe('# Wiki Index\n\n## Entities\n- [[李四]] — 配角\n\n主角是张三，配角是李四。\n');
  });

  it('removes a source page together with its extracted pictures', async () => {
    fixture();
    await cascadeDeleteWikiPagesWithRefs(P, [`${W}/sources/book.md`]);
    expect(bridge.exists(`${W}/sources/book.md`)).toBe(false);
    expect(bridge.exists(`${W}/media/book/p1.png`)).toBe(false);
  });

  it('keeps links to a page that failed to delete', async () => {
    fixture();
    bridge.failWhen('delete_file', (a) => (String(a.path).endsWith('张三.md') ? '权限不足' : null));
    const before = bridge.snapshot(W);
    const res = await cascadeDeleteWikiPagesWithRefs(P, [`${W}/entities/张三.md`]);
    expect(res).toEqual({ deletedPaths: [], rewrittenFiles: 0 });
    expect(bridge.snapshot(W)).toEqual(before);
    expect(await listProjectTrash(P)).toEqual([]);
  });

  it('keeps links whose target still names a remaining page with the same key', async () => {
    fixture();
    const res = await cascadeDeleteWikiPagesWithRefs(P, [`${W}/entities/zhang-san.md`]);
    expect(res.deletedPaths).toEqual([`${W}/entities/zhang-san.md`]);
    expect(bridge.text(`${W}/entities/王五.md`)).toBe(fm('title: "王五"', '认识[[zhangsan]]、zhang-san和Zhang San。\n'));
  });

  it('in a large folder reads only the pages that can refer to the deleted one', async () => {
    fixture();
    for (let i = 1; i <= 200; i++) bridge.put(`${W}/entities/路人${i}.md`, fm(`title: "路人${i}"`, `路人${i}在城门口卖茶，认识[[路人${(i % 200) + 1}]]。\n`));
    // A page naming 张三 in its related list without brackets, and one whose title is 张三's.
    bridge.put(`${W}/concepts/旧案.md`, fm('title: "旧案"\nrelated: [张三, 路人1]', '旧案卷宗。\n'));
    bridge.put(`${W}/concepts/同名.md`, fm('title: "张三"', '另一个同名的人。\n'));
    await keywordIndex(P, knowledgeEntries(await ensureCatalogue(P)));
    bridge.calls.length = 0;
    const res = await cascadeDeleteWikiPagesWithRefs(P, [`${W}/entities/张三.md`]);
    expect(res.deletedPaths).toEqual([`${W}/entities/张三.md`]);
    const reads = bridge
      .commands('read_files')
      .flatMap((c) => c.args.paths as string[])
      .concat(bridge.commands('read_file').map((c) => String(c.args.path)))
      .filter((p) => p.endsWith('.md'));
    expect(reads.filter((p) => p.includes('路人'))).toEqual([]);
    expect(new Set(reads)).toEqual(new Set([`${W}/entities/张三.md`, `${W}/entities/李四.md`, `${W}/index.md`, `${W}/concepts/旧案.md`, `${W}/concepts/同名.md`]));
    // 同名 keeps 张三 a remaining title, so its links stay; the related item goes with the key 张三（主角）only.
    expect(bridge.text(`${W}/concepts/旧案.md`)).toContain('related: [张三, 路人1]');
    expect(bridge.text(`${W}/entities/李四.md`)).toContain('见[[张三]]与老张');
  });
});
