import { cleanup, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, expect, it } from 'vitest';
import { setTransport } from '../platform';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import { resetFileServiceForTests } from '../project/fs';
import { initialWikiState, useWikiStore } from '../project/wiki-store';
import { TrashPanel } from './TrashPanel';

const P = '/home/writer/写作/长夜';
let bridge: FakeBridge;

beforeEach(() => {
  bridge = new FakeBridge();
  setTransport(bridge);
  resetFileServiceForTests();
  useWikiStore.setState({ ...initialWikiState(), project: { id: 'p', name: '长夜', path: P } });
});
afterEach(cleanup);

it('a trashed page names where it was on disk, in the knowledge folder KZ', async () => {
  const entry = { id: 'a1', name: '第1章.md', originalPath: 'wiki/chapters/第1章.md', trashPath: '.trash/files/a1.md', deletedAt: Date.now(), expiresAt: Date.now() + 5 * 86_400_000, kind: 'chapter' };
  bridge.put(`${P}/.trash/items.json`, JSON.stringify([entry]));
  render(<TrashPanel />);
  const row = await screen.findByRole('button', { name: /^第1章\.md/ });
  expect(row.getAttribute('title')).toBe(`${P}/KZ/chapters/第1章.md`);
});
