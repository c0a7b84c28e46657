import { describe, expect, it } from 'vitest';
import { buildClues, filterClues, filterRumors, rumorFamilyTree } from './clues';
import { filterEvents, timelineRows } from './LiveScreen';
import type { Rumor, TimelineEvent } from './records';

const names = ['甲', '乙', '丙', '丁', '戊'];
const agents = new Map(names.map((n) => [n, { name: n }]));
const ev = (id: string, observableBy: string[], extra: Partial<TimelineEvent> = {}): TimelineEvent => ({
  id,
  round: 0,
  nodeIndex: 0,
  actorId: '甲',
  actorName: '甲',
  actionType: 'speak',
  content: `事件${id}`,
  observableBy,
  impacts: [],
  timestamp: '2030-01-01T00:00:00.000Z',
  ...extra,
});
const rumor = (id: string, parentId: string | undefined, extra: Partial<Rumor> = {}): Rumor => ({
  id,
  content: `传闻${id}`,
  distortion: 0.1,
  generation: 1,
  ...(parentId ? { parentId } : {}),
  round: 0,
  nodeIndex: 0,
  sourceId: '甲',
  observableBy: ['甲', '乙', '丙'],
  believedBy: [],
  verifiedBy: [],
  timestamp: '2030-01-01T00:00:00.000Z',
  ...extra,
});

describe('the clue board', () => {
  it('marks an event seen by two of five as a secret that a third finds under 只看不知道的', () => {
    const clues = buildClues([ev('1', ['甲', '乙']), ev('2', names)], [], agents);
    const secret = clues.find((c) => c.id === 'ev_1')!;
    expect(secret.isSecret).toBe(true);
    expect(clues.find((c) => c.id === 'ev_2')!.isSecret).toBe(false);
    const forBing = filterClues(clues, { type: 'all', agentId: '丙', nodeIndex: null, onlyUnknown: true });
    expect(forBing.map((c) => c.id)).toEqual(['ev_1']);
    expect(filterClues(clues, { type: 'all', agentId: '丙', nodeIndex: null, onlyUnknown: false }).map((c) => c.id)).toEqual(['ev_2']);
  });

  it('skips blank events, titles rumours by a known source and sorts by node, round and time', () => {
    const clues = buildClues(
      [ev('late', names, { nodeIndex: 1 }), ev('blank', names, { content: '  ' }), ev('early', names, { round: 0 })],
      [rumor('r', undefined, { sourceId: '乙', round: 1 }), rumor('x', undefined, { sourceId: 'nobody', observableBy: ['甲'] })],
      agents,
    );
    expect(clues.map((c) => c.id)).toEqual(['ev_early', 'rumor_x', 'rumor_r', 'ev_late']);
    expect(clues.find((c) => c.id === 'rumor_r')!.title).toBe('传闻（源自乙）');
    expect(clues.find((c) => c.id === 'rumor_x')).toMatchObject({ title: '传闻', isSecret: true });
  });

  it.each([
    [0.5, ['乙'], 'debunked'],
    [0.45, ['乙'], 'verified'],
    [0.9, [], 'unverified'],
  ] as const)('a rumour with distortion %s verified by %j counts as %s', (distortion, verifiedBy, kind) => {
    const r = rumor('r', undefined, { distortion, verifiedBy: [...verifiedBy] });
    for (const f of ['unverified', 'verified', 'debunked'] as const) expect(filterRumors([r], f).length).toBe(f === kind ? 1 : 0);
  });

  it('draws the same family tree of three generations from any member', () => {
    const line = [rumor('a', undefined), rumor('b', 'a', { generation: 2 }), rumor('c', 'b', { generation: 3 }), rumor('other', undefined)];
    const shape = (id: string) => {
      const t = rumorFamilyTree(line, id)!;
      const walk = (n: typeof t): unknown => [n.rumor.id, n.children.map(walk)];
      return walk(t);
    };
    expect(shape('a')).toEqual(['a', [['b', [['c', []]]]]]);
    expect(shape('b')).toEqual(shape('a'));
    expect(shape('c')).toEqual(shape('a'));
  });
});

describe('the live timeline', () => {
  it('groups by node and keeps the shown count when all groups collapse', () => {
    const events = [ev('1', [], { nodeIndex: 1, actorName: '乙' }), ev('2', [], { nodeIndex: 0 }), ev('3', [], { nodeIndex: 1 })];
    const shown = filterEvents(events, '甲', '');
    expect(shown.map((e) => e.id)).toEqual(['2', '3']);
    expect(timelineRows(shown, new Set()).map((r) => (r.kind === 'group' ? `g${r.nodeIndex}:${r.count}` : r.event.id))).toEqual(['g0:1', '2', 'g1:1', '3']);
    const collapsed = timelineRows(shown, new Set([0, 1]));
    expect(collapsed.map((r) => r.kind)).toEqual(['group', 'group']);
    expect(shown.length).toBe(2);
  });
});
