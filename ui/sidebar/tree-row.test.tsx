import { cleanup, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it } from 'vitest';
import { FolderRow, PageRow, type RowFrame } from './KnowledgeTreeRow';

afterEach(cleanup);

const frame = (path: string): RowFrame => ({ role: 'treeitem', 'data-row-path': path, 'aria-level': 1, 'aria-posinset': 1, 'aria-setsize': 1, className: '', style: {}, onFocus: () => undefined });
const none = () => undefined;

function page(title: string, type: 'chapter' | 'outline') {
  const path = `/书/长夜/wiki/${type === 'chapter' ? 'chapters' : 'outlines'}/${title}.md`;
  render(
    <ul>
      <PageRow
        page={{ path, title, type, tags: [] }}
        depth={0}
        frame={frame(path)}
        tabIndex={0}
        filterType={type}
        selected={false}
        dropBefore={false}
        togglePicked={none}
        armed={false}
        deleting={false}
        rename={null}
        press={none}
        endPress={none}
        open={none}
        openMenu={none}
        remove={none}
      />
    </ul>,
  );
}

describe('tree names too long for the row', () => {
  it.each([
    ['an outline keeps its whole title as the tooltip', '第一卷·长夜将尽之前的城门夜话细纲', 'outline', '第一卷·长夜将尽之前的城门夜话细纲'],
    ['a chapter shown as "12 夜袭" keeps the title it has', '第12章 夜袭城门的那一夜', 'chapter', '12 夜袭城门的那一夜'],
  ] as const)('%s', (_name, title, type, shown) => {
    page(title, type);
    const name = screen.getByText(shown);
    expect(name.closest('button')!.getAttribute('title')).toBe(title);
  });

  it('a folder name keeps its whole name as the tooltip', () => {
    const path = '/书/长夜/wiki/outlines/第一卷：长夜将尽之前';
    render(
      <ul>
        <FolderRow row={{ kind: 'folder', path, entry: { name: '第一卷：长夜将尽之前', path, is_dir: true } as never, depth: 0, open: false, count: 3, pos: 1, size: 1 }} frame={frame(path)} tabIndex={0} dropTarget={false} rename={null} toggle={none} openMenu={none} />
      </ul>,
    );
    expect(screen.getByText('第一卷：长夜将尽之前').closest('button')!.getAttribute('title')).toBe('第一卷：长夜将尽之前');
  });
});
