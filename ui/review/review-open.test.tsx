// Opening the review center: what its dashboard and its ignored marks read, and when. The reads of
// a novel already opened wait for a background turn, so the click that opens the view paints it
// before any of them is sent.
import { cleanup, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '../platform';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import { holdBackgroundTurns, type HeldTurns } from '../project/test-support/background-turns';
import { resetFileServiceForTests } from '../project/fs';
import { initialWikiState, useWikiStore } from '../project/wiki-store';
import { emptyDashboardState } from './dashboard-state';
import { useIssueStore } from './issue-actions';
import { ReviewCenterView } from './ReviewCenterView';

const P = '/books/长夜';
const project = { id: 'p', name: '长夜', path: P };
const tracker = `${P}/.novel/foreshadowing-tracker.json`;
const issuesFile = `${P}/.kavi/dashboard-issues.json`;
const snapshot = (n: number) => `${P}/.novel/snapshots/${String(n).padStart(3, '0')}.snapshot.json`;

let bridge: FakeBridge;
let turns: HeldTurns | null = null;

/** The bridge calls that read the dashboard's extras or the issue marks. */
const openReads = () => bridge.calls.filter((c) => ['list_directory', 'read_file', 'read_files', 'file_exists'].includes(c.command) && /\.novel|dashboard-issues/.test(JSON.stringify(c.args)));

beforeEach(() => {
  bridge = new FakeBridge();
  setTransport(bridge);
  resetFileServiceForTests();
  bridge.mkdirs(`${P}/wiki/chapters`);
  bridge.put(snapshot(1), JSON.stringify({ chapterNumber: 1, chapterId: 'chapter-1' }));
  bridge.put(snapshot(40), JSON.stringify({ chapterNumber: 40, chapterId: 'chapter-40' }));
  bridge.put(tracker, JSON.stringify({ items: [{ id: 'f1', name: '玉佩', description: '', status: 'planted', plantedChapter: 2, advancedChapters: [] }] }));
  useWikiStore.setState({ ...initialWikiState(), project, novelMode: true });
});

afterEach(() => {
  cleanup();
  turns?.restore();
  turns = null;
});

describe('opening the review center', () => {
  it('reads nothing for its dashboard before the view is shown, and shows the extras after', async () => {
    useIssueStore.setState({ projectPath: P, state: emptyDashboardState() });
    turns = holdBackgroundTurns();
    bridge.calls.length = 0;
    render(<ReviewCenterView />);
    await new Promise((r) => setTimeout(r, 20));
    expect(openReads()).toEqual([]);
    expect(screen.getByText('正在加载补充数据...')).toBeTruthy();
    await turns.drain();
    await waitFor(() => expect(screen.getByRole('region', { name: '伏笔债务' })).toBeTruthy());
    expect(screen.queryByText('正在加载补充数据...')).toBeNull();
    expect(openReads().map((c) => c.command)).toEqual(expect.arrayContaining(['list_directory', 'read_file']));
  });

  it('loads the ignored marks of a novel not opened before at once, so no ignored finding shows', async () => {
    bridge.put(issuesFile, JSON.stringify({ ignored: { 'review:x': true }, rewrites: {} }));
    useIssueStore.setState({ projectPath: '/books/别的书', state: emptyDashboardState() });
    turns = holdBackgroundTurns();
    render(<ReviewCenterView />);
    await waitFor(() => expect(useIssueStore.getState().projectPath).toBe(P));
    expect(useIssueStore.getState().state.ignored).toEqual({ 'review:x': true });
    expect(turns.waiting).toBeGreaterThan(0);
  });

  it('brings the marks of a novel already loaded up to date in a background turn, and not after the view is gone', async () => {
    bridge.put(issuesFile, JSON.stringify({ ignored: { 'review:y': true }, rewrites: {} }));
    useIssueStore.setState({ projectPath: P, state: emptyDashboardState() });
    turns = holdBackgroundTurns();
    const view = render(<ReviewCenterView />);
    await new Promise((r) => setTimeout(r, 20));
    expect(useIssueStore.getState().state.ignored).toEqual({});
    await turns.drain();
    await waitFor(() => expect(useIssueStore.getState().state.ignored).toEqual({ 'review:y': true }));

    // Left before its turn came: the marks stay as they were, and nothing is read for it.
    useIssueStore.setState({ projectPath: P, state: emptyDashboardState() });
    view.unmount();
    render(<ReviewCenterView />).unmount();
    bridge.calls.length = 0;
    await turns.drain();
    expect(openReads()).toEqual([]);
    expect(useIssueStore.getState().state.ignored).toEqual({});
  });
});
