import { beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '../platform';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import { resetFileServiceForTests } from '../project/fs';
import { applyFileEdits, editTarget, OUTSIDE_FOLDERS_ERROR, parseAgentResponse, SEARCH_MISSING_ERROR } from './file-edits';

const block = (path: string, search: string, replace: string) => `<file_edit path="${path}">\n  <search>${search}</search>\n  <replace>${replace}</replace>\n</file_edit>`;

describe('parseAgentResponse', () => {
  it('reads blocks in order and keeps the text around them', () => {
    const r = parseAgentResponse(`前言\n${block('wiki/chapters/a.md', ' 旧 ', '新')}\n中间\n${block('wiki/outlines/b.md', 'x', 'y')}\n结尾`);
    expect(r.edits).toEqual([
      { filePath: 'wiki/chapters/a.md', search: '旧', replace: '新' },
      { filePath: 'wiki/outlines/b.md', search: 'x', replace: 'y' },
    ]);
    expect(r.textContent).toBe('前言\n\n中间\n\n结尾');
  });

  it('a block without <search> leaves the text and gives no edit', () => {
    const r = parseAgentResponse('说明<file_edit path="wiki/chapters/a.md"><replace>y</replace></file_edit>');
    expect(r).toEqual({ textContent: '说明', edits: [], hasEdits: false });
  });
});

describe('applyFileEdits', () => {
  let bridge: FakeBridge;
  const C = '/p/wiki/chapters/第1章.md';
  beforeEach(() => {
    bridge = new FakeBridge();
    setTransport(bridge);
    resetFileServiceForTests();
    bridge.put(C, '他说。他说。他说。');
  });

  it('replaces every occurrence, atomically', async () => {
    const [r] = await applyFileEdits('/p', [{ filePath: 'wiki/chapters/第1章.md', search: '他说', replace: '她答' }]);
    expect(r).toMatchObject({ success: true, originalContent: '他说。他说。他说。', newContent: '她答。她答。她答。' });
    expect(bridge.text(C)).toBe('她答。她答。她答。');
    expect(bridge.commands('write_file')).toHaveLength(0);
    expect(bridge.commands('write_file_atomic')).toHaveLength(1);
  });

  it('chains edits of one file and keeps going after a failure', async () => {
    const results = await applyFileEdits('/p', [
      { filePath: 'wiki/chapters/第1章.md', search: '他说。他说。他说。', replace: '甲' },
      { filePath: 'wiki/chapters/第1章.md', search: '不存在', replace: '乙' },
      { filePath: '/p/wiki/chapters/第1章.md', search: '甲', replace: '丙' },
    ]);
    expect(results.map((r) => [r.success, r.error])).toEqual([[true, undefined], [false, SEARCH_MISSING_ERROR], [true, undefined]]);
    expect(bridge.text(C)).toBe('丙');
  });

  it.each([
    'chapters/第1章.md',
    'wiki/chapters/../../secret.md',
    'wiki/chapters/./../x.md',
    '/etc/passwd',
    'wiki/memory/林舟.md',
    'wiki/chapters/',
    '/p/wiki/chaptersX/a.md',
    '..\\..\\x.md',
  ])('refuses %s without reading', async (path) => {
    const [r] = await applyFileEdits('/p', [{ filePath: path, search: '他说', replace: 'x' }]);
    expect(r).toEqual({ filePath: path, success: false, error: OUTSIDE_FOLDERS_ERROR });
    expect(bridge.commands('read_file')).toHaveLength(0);
  });

  it('refuses a target whose link leaves the project, and follows links that stay inside', async () => {
    bridge.put('/outside/secret.md', '他说');
    // The fake reads a link's own path, so the linked outline's text stands there too.
    bridge.put('/p/wiki/chapters/卷一.md', '他说');
    bridge.links.set('/p/wiki/chapters/link', '/outside');
    bridge.links.set('/p/wiki/chapters/卷一.md', '/p/wiki/outlines/卷一.md');
    bridge.links.set('/p/wiki/chapters/loop', '/p/wiki/chapters/loop');
    const results = await applyFileEdits('/p', [
      { filePath: 'wiki/chapters/link/secret.md', search: '他说', replace: 'x' },
      { filePath: 'wiki/chapters/loop/a.md', search: '他说', replace: 'x' },
      { filePath: 'wiki/chapters/卷一.md', search: '他说', replace: '她答' },
    ]);
    expect(results.map((r) => [r.success, r.error])).toEqual([[false, OUTSIDE_FOLDERS_ERROR], [false, OUTSIDE_FOLDERS_ERROR], [true, undefined]]);
    expect(bridge.text('/outside/secret.md')).toBe('他说');
    expect(bridge.commands('read_file').map((c) => c.args.path)).toEqual(['/p/wiki/chapters/卷一.md']);
  });

  it('refuses when the project itself is moved behind a link that points elsewhere', async () => {
    bridge.links.set('/p', '/real/p');
    bridge.put('/real/p/wiki/chapters/第1章.md', '他说');
    bridge.links.set('/real/p/wiki/chapters', '/elsewhere');
    const [r] = await applyFileEdits('/p', [{ filePath: 'wiki/chapters/第1章.md', search: '他说', replace: 'x' }]);
    expect(r).toEqual({ filePath: 'wiki/chapters/第1章.md', success: false, error: OUTSIDE_FOLDERS_ERROR });
  });

  it('reports a missing file with the read error', async () => {
    const [r] = await applyFileEdits('/p', [{ filePath: 'wiki/outlines/none.md', search: 'a', replace: 'b' }]);
    expect(r.success).toBe(false);
    expect(r.error).toContain('does not exist');
  });

  it('accepts Windows separators under the project', () => {
    expect(editTarget('C:\\n', 'wiki\\outlines\\a.md')).toBe('C:/n/wiki/outlines/a.md');
  });
});
