import { cleanup, render, screen, waitFor, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '../platform';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import { resetFileServiceForTests } from '../project/fs';
import { initialWikiState, useWikiStore } from '../project/wiki-store';
import { Dashboard } from './Dashboard';
import { saveGenerationHistory } from './generation-history';
import { useIssueStore } from './issue-actions';
import { ResultsPanel } from './ResultsPanel';
import { dimensionStats } from './ReviewSidebar';
import type { ReviewRun } from './review-runs';
import { historyCounts, issueTag, runIssues, severityCounts } from './run-issues';
import type { DimensionIssue, DimensionKey } from './six-dimensions';
import { emptyDashboardState } from './dashboard-state';

const P = '/books/长夜';
const chapter = `${P}/wiki/chapters/第3章.md`;

const dimIssue = (key: DimensionKey, n: number, severity: DimensionIssue['severity'] = 'warning'): DimensionIssue => ({
  severity,
  type: key,
  dimensionKey: key,
  message: `${key} 问题 ${n}`,
  evidence: `证据 ${n}`,
  relatedMemory: '',
  suggestion: `建议 ${n}`,
  impact: '',
  rewriteTarget: '',
});
const dimResult = (key: DimensionKey, issues: DimensionIssue[]) => ({ dimensionKey: key, score: 70, status: 'medium' as const, summary: '', thinking: '', issues });

// The case from the walk-through: the dashboard's 开始审稿 runs the six dimensions, which found six
// warnings and no AI-review issue.
const sixWarnings = {
  pacing: dimResult('pacing', [dimIssue('pacing', 1), dimIssue('pacing', 2), dimIssue('pacing', 3)]),
  pull: dimResult('pull', [dimIssue('pull', 4), dimIssue('pull', 5)]),
  thrill: dimResult('thrill', [dimIssue('thrill', 6)]),
};
const dimensionRun: ReviewRun = { runId: 'r1', projectPath: P, filePath: chapter, running: false, results: [], dimensionResults: sixWarnings };

let bridge: FakeBridge;
beforeEach(() => {
  bridge = new FakeBridge();
  setTransport(bridge);
  resetFileServiceForTests();
  useWikiStore.setState({ ...initialWikiState(), project: { id: 'p', name: '长夜', path: P }, novelMode: true });
  useIssueStore.setState({ projectPath: P, state: emptyDashboardState() });
});
afterEach(cleanup);

describe('one count of a review run', () => {
  it.each([
    ['six dimension warnings, no AI review', dimensionRun, { blocking: 0, high: 0, medium: 6, low: 0 }],
    [
      'an AI review beside a kept dimension',
      { ...dimensionRun, results: [{ severity: 'error', type: 'timeline', message: '时间错', evidence: '昨夜', relatedMemory: '', suggestion: '' }], dimensionResults: { pull: dimResult('pull', [dimIssue('pull', 1, 'info')]) } },
      { blocking: 0, high: 1, medium: 0, low: 1 },
    ],
    ['nothing run yet', null, { blocking: 0, high: 0, medium: 0, low: 0 }],
  ])('%s', (_name, run, counts) => {
    expect(severityCounts(runIssues(run as ReviewRun | null))).toEqual(counts);
    expect(dimensionStats(run as ReviewRun | null)).toEqual(counts);
  });

  it('leaves ignored findings out of the side panel as the dashboard does', () => {
    const first = runIssues(dimensionRun)[0];
    expect(dimensionStats(dimensionRun, { [first.id]: true }).medium).toBe(5);
  });

  it.each([
    ['an AI review', { results: [{ severity: 'error' }, { severity: 'warning' }, { severity: 'info' }] }, { errors: 1, warnings: 1 }],
    ['a six-dimension review', { results: [], dimensionResults: sixWarnings }, { errors: 0, warnings: 6 }],
    ['a damaged record', { results: [null, 'x'], dimensionResults: { pacing: { issues: 'x' }, pull: null, other: { issues: [{ severity: 'error' }] } } }, { errors: 0, warnings: 0 }],
  ])('a history row counts %s', (_name, record, counts) => {
    expect(historyCounts(record as never)).toEqual(counts);
  });

  it('the dashboard lists what the six dimensions found instead of saying nothing was found', async () => {
    useWikiStore.setState({ reviewRun: dimensionRun as never });
    render(<Dashboard />);
    const board = screen.getByRole('region', { name: '项目仪表盘' });
    expect(within(board).queryByText('未发现任何问题')).toBeNull();
    expect(within(board).getByText('6 中')).toBeTruthy();
    expect(within(board).getByText('pull 问题 5')).toBeTruthy();
  });

  it('a stored six-dimension review shows its warnings in the history row and when expanded', async () => {
    await saveGenerationHistory(P, { kind: 'review', title: '第3章审稿', chapterNumber: 3, sourcePath: chapter, results: [], dimensionResults: sixWarnings });
    render(<ResultsPanel />);
    const history = await screen.findByRole('region', { name: '历史审稿记录' });
    await waitFor(() => expect(within(history).getByText('0 个严重问题，6 个警告')).toBeTruthy());
    expect(within(history).queryByText('本次没有发现问题')).toBeNull();
    expect(within(history).getByText(/pacing 问题 1/)).toBeTruthy();
  });

  it.each([
    ['a review type from the string table', 'character_consistency', '人物一致性'],
    ['a review dimension', 'pacing', '节奏张力'],
    ['a type nobody labels', 'mood', 'mood'],
  ])('tags %s in Chinese where a label exists', (_n, detail, tag) => {
    expect(issueTag(detail)).toBe(tag);
  });

  it('a dimension panel shows its status and its findings in Chinese', () => {
    useWikiStore.setState({ reviewRun: dimensionRun as never, selectedReviewFilePath: chapter });
    render(<ResultsPanel title="节奏张力" dimension="pacing" emptyMessage="暂无该维度审查结果" />);
    const panel = screen.getByRole('region', { name: '节奏张力' });
    expect(within(panel).getByText('中')).toBeTruthy();
    expect(within(panel).queryByText('medium')).toBeNull();
    expect(within(panel).getAllByText('节奏张力').length).toBeGreaterThan(1);
    expect(within(panel).queryByText('pacing')).toBeNull();
  });

  it('the dashboard tags a dimension finding with the dimension', () => {
    useWikiStore.setState({ reviewRun: dimensionRun as never });
    render(<Dashboard />);
    const board = screen.getByRole('region', { name: '项目仪表盘' });
    expect(within(board).getAllByText('追读引力').length).toBe(2);
    expect(within(board).queryByText('pull')).toBeNull();
  });
});
