import { beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../platform';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import { resetFileServiceForTests } from '../project/fs';
import type { ReviewItem } from '../project/review-store';
import { knowledgePath, reviewItemLabels, runItemAction, type ActionDeps } from './item-actions';

const P = '/书/长夜';
let bridge: FakeBridge;
let deps: ActionDeps & { confirm: ReturnType<typeof vi.fn> };

beforeEach(() => {
  bridge = new FakeBridge();
  setTransport(bridge);
  resetFileServiceForTests();
  deps = { confirm: vi.fn(async () => true), refreshTree: async () => {}, openInEditor: vi.fn(), today: () => '2026-03-05' };
});

const item = (title: string, type = 'suggestion'): ReviewItem => ({ id: 'r1', type, title, description: '需要补充的说明', resolved: false, createdAt: 0 });
const writes = () => bridge.calls.filter((c) => c.command.startsWith('write') || c.command === 'delete_file' || c.command === 'copy_file');

describe('review item actions', () => {
  it('"Skip" and the other skip words resolve as handled and write nothing', async () => {
    for (const word of ['Skip', '忽略', 'keep existing']) expect(await runItemAction(item('x'), word, P, deps)).toBe('已处理');
    expect(await runItemAction(item('x'), '__create_page__:entity', null, deps)).toBe('已处理');
    expect(writes()).toEqual([]);
  });

  it('refuses to delete outside the knowledge folder and asks before trashing inside it', async () => {
    bridge.put(`${P}/wiki/entities/旧页.md`, '旧');
    bridge.put(`${P}/wiki/chapters/第1章.md`, '正文');
    for (const outside of ['/etc/passwd', `${P}/.kavi/review.json`, '../../x.md', `${P}/wiki`]) expect(await runItemAction(item('x'), `delete:${outside}`, P, deps)).toBe('删除失败');
    expect(deps.confirm).not.toHaveBeenCalled();
    deps.confirm.mockResolvedValueOnce(false);
    expect(await runItemAction(item('x'), 'delete:entities/旧页.md', P, deps)).toBeNull();
    expect(bridge.exists(`${P}/wiki/entities/旧页.md`)).toBe(true);
    expect(await runItemAction(item('x'), `delete:${P}/KZ/entities/旧页.md`, P, deps)).toBe('已删除');
    expect(bridge.exists(`${P}/wiki/entities/旧页.md`)).toBe(false);
    expect(JSON.parse(bridge.text(`${P}/.trash/items.json`)!)[0]).toMatchObject({ kind: 'page', name: '旧页.md' });
  });

  it('two pages with Chinese titles on one day get two files', async () => {
    expect(await runItemAction(item('创建：青锋剑'), '__create_page__:实体', P, deps)).toBe('已创建：青锋剑');
    expect(await runItemAction(item('青锋剑'), '__create_page__:entity', P, deps)).toBe('已创建：青锋剑');
    expect(bridge.text(`${P}/wiki/entities/青锋剑-2026-03-05.md`)).toContain('type: entity\ntitle: "青锋剑"');
    expect(bridge.text(`${P}/wiki/entities/青锋剑-2026-03-05-2.md`)).toContain('# 青锋剑\n\n需要补充的说明');
    expect(bridge.text(`${P}/wiki/index.md`)).toBe('# Wiki Index\n\n## Entities\n- [[entities/青锋剑-2026-03-05|青锋剑]]\n- [[entities/青锋剑-2026-03-05-2|青锋剑]]\n');
    expect(bridge.text(`${P}/wiki/log.md`)).toContain('- 2026-03-05: Created entity page `青锋剑-2026-03-05-2.md` from review');
  });

  it('saves a query page from its encoded text', async () => {
    const text = '<!-- save-worthy: yes -->\n# 玄铁的来历\n正文';
    const payload = btoa(String.fromCharCode(...new TextEncoder().encode(encodeURIComponent(text))));
    expect(await runItemAction(item('x'), `save:${payload}`, P, deps)).toBe('已保存到章节库');
    expect(bridge.text(`${P}/wiki/queries/玄铁的来历-2026-03-05.md`)).toBe('---\ntype: query\ntitle: "玄铁的来历"\ncreated: 2026-03-05\ntags: []\n---\n\n# 玄铁的来历\n正文\n');
  });

  it('opens pages only inside the knowledge folder', async () => {
    bridge.put(`${P}/wiki/entities/林渊.md`, '林渊');
    expect(await runItemAction(item('x'), 'open:entities/林渊', P, deps)).toBe('已打开章节：entities/林渊');
    expect(deps.openInEditor).toHaveBeenCalledWith(`${P}/wiki/entities/林渊.md`, '林渊');
    expect(await runItemAction(item('x'), 'open:/etc/hosts', P, deps)).toBe('打开失败');
    expect(knowledgePath(P, 'a/../../b.md')).toBeNull();
  });
});

describe('review item labels', () => {
  it.each([
    ['missing-page', true, { kind: '缺失章节', pages: '章节' }],
    ['missing-page', false, { kind: '缺失页面', pages: '页面' }],
    ['contradiction', false, { kind: '矛盾', pages: '页面' }],
    ['duplicate', true, { kind: '可能重复', pages: '章节' }],
    ['unknown', false, { kind: '建议', pages: '页面' }],
  ])('%s in novel mode %s', (type, novelMode, labels) => expect(reviewItemLabels(type, novelMode)).toEqual(labels));
});
