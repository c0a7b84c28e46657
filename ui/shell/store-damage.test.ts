// Every store the page keeps in a novel's folder, against each kind of damage: the damaged file is
// kept aside byte for byte, the records that still parse are loaded, and the next save keeps them.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setTransport } from '../platform';
import { FakeBridge } from '../platform/test-support/fake-bridge';
import { resetFileServiceForTests } from '../project/fs';
import { registerWorkspaceServices } from '../project/workspace-services';
import { loadCharacterStates, loadTimeline, saveCharacterStates, saveTimeline } from '../memory/derived';
import { loadForeshadowingTracker, saveForeshadowingTracker } from '../memory/foreshadowing';
import { loadForeshadowingDecisions, recordForeshadowingDecisions, type ForeshadowingDecision } from '../memory/foreshadowing-decisions';
import { loadDashboardState, saveDashboardState } from '../review/dashboard-state';
import { loadChatHistory, loadReviewItems, saveChatHistory, saveReviewItems } from '../writing/chat/chat-persist';
import type { ChatMessage, Conversation } from '../writing/chat/chat-store';
import type { ReviewItem } from '../project/review-store';

const P = '/novel';
const N = 6;
const marker = (i: number) => `记录${i}号`;

interface Store {
  name: string;
  file: string;
  /** The document holding records 0 … N-1, each carrying marker(i). */
  document: () => unknown;
  /** The markers of what a load gives. */
  load: () => Promise<string[]>;
  /** Loads, adds the record "新记录" and saves. */
  saveOneMore: () => Promise<void>;
}

const conv = (i: number | string): Conversation => ({ id: `conv_${1700000000000 + (typeof i === 'number' ? i : 99)}_abcdef`, title: typeof i === 'number' ? marker(i) : i, createdAt: 1, updatedAt: 2, deAiMode: false, inputDraft: '' });
const msg = (i: number | string, conversationId: string): ChatMessage => ({ id: `m${i}`, role: 'user', content: typeof i === 'number' ? marker(i) : i, timestamp: 1, conversationId }) as ChatMessage;
const review = (i: number | string): ReviewItem => ({ id: `r${i}`, type: 'plot', title: typeof i === 'number' ? marker(i) : i, description: '', resolved: false, createdAt: 1 }) as ReviewItem;
const decision = (i: number | string): ForeshadowingDecision => ({ kind: 'delete', names: [typeof i === 'number' ? marker(i) : i], at: 1 });
const records = <T,>(make: (i: number) => T) => Array.from({ length: N }, (_, i) => make(i));
const CHAT = conv(0).id;

const stores: Store[] = [
  {
    name: 'the conversation list',
    file: `${P}/.kavi/conversations.json`,
    document: () => ({ conversations: records(conv), runStates: {} }),
    load: async () => (await loadChatHistory(P)).conversations.map((c) => c.title),
    saveOneMore: async () => {
      const h = await loadChatHistory(P);
      await saveChatHistory(P, [...h.conversations, conv('新记录')], h.messages, 100, h.runStates);
    },
  },
  {
    name: 'a conversation’s messages',
    file: `${P}/.kavi/chats/${CHAT}.json`,
    document: () => records((i) => msg(i, CHAT)),
    load: async () => {
      registerConversation();
      return (await loadChatHistory(P)).messages.map((m) => m.content as string);
    },
    saveOneMore: async () => {
      registerConversation();
      const h = await loadChatHistory(P);
      await saveChatHistory(P, h.conversations, [...h.messages, msg('新记录', CHAT)], 100, h.runStates);
    },
  },
  {
    name: 'the review items',
    file: `${P}/.kavi/review.json`,
    document: () => records(review),
    load: async () => (await loadReviewItems(P)).map((r) => r.title),
    saveOneMore: async () => saveReviewItems(P, [...(await loadReviewItems(P)), review('新记录')]),
  },
  {
    name: 'the timeline',
    file: `${P}/.novel/timeline.json`,
    document: () => ({ version: 1, entries: records((i) => ({ chapterNumber: i + 1, event: marker(i) })), serial: N, updatedAt: '' }),
    load: async () => (await loadTimeline(P)).entries.map((e) => e.event),
    saveOneMore: async () => {
      const t = await loadTimeline(P);
      await saveTimeline(P, { ...t, entries: [...t.entries, { chapterNumber: 99, event: '新记录' }] });
    },
  },
  {
    name: 'the character states',
    file: `${P}/.novel/character-states.json`,
    document: () => ({ characters: records((i) => ({ characterName: marker(i), currentLocation: '', status: '', equipment: [], abilities: [], relationships: {}, lastUpdatedChapter: 1, lastUpdatedAt: '' })), lastUpdated: '' }),
    load: async () => (await loadCharacterStates(P)).characters.map((c) => c.characterName),
    saveOneMore: async () => {
      const s = await loadCharacterStates(P);
      await saveCharacterStates(P, { ...s, characters: [...s.characters, { ...s.characters[0], characterName: '新记录' }] });
    },
  },
  {
    name: 'the foreshadowing tracker',
    file: `${P}/.novel/foreshadowing-tracker.json`,
    document: () => ({ items: records((i) => ({ id: `f${i}`, description: marker(i), status: 'planted' })), lastUpdated: '' }),
    load: async () => (await loadForeshadowingTracker(P)).items.map((x) => (x as { description: string }).description),
    saveOneMore: async () => {
      const t = await loadForeshadowingTracker(P);
      await saveForeshadowingTracker(P, { ...t, items: [...t.items, { ...t.items[0], description: '新记录' }] });
    },
  },
  {
    name: 'the foreshadowing decisions',
    file: `${P}/.kavi/foreshadowing-decisions.json`,
    document: () => records(decision),
    load: async () => (await loadForeshadowingDecisions(P)).map((d) => (d as { names: string[] }).names[0]),
    saveOneMore: async () => recordForeshadowingDecisions(P, [decision('新记录')]),
  },
  {
    name: 'the dashboard’s saved originals',
    file: `${P}/.kavi/dashboard-issues.json`,
    document: () => ({ ignored: {}, rewrites: Object.fromEntries(records((i) => [`i${i}`, { itemId: `i${i}`, targetPath: 'a.md', evidence: '', originalText: marker(i), replacementText: 'x', updatedAt: '' }])) }),
    load: async () => Object.values((await loadDashboardState(P)).rewrites).map((r) => r.originalText),
    saveOneMore: async () => {
      const s = await loadDashboardState(P);
      await saveDashboardState(P, { ...s, rewrites: { ...s.rewrites, new: { itemId: 'new', targetPath: 'a.md', evidence: '', originalText: '新记录', replacementText: 'x', updatedAt: '' } } });
    },
  },
];

let bridge: FakeBridge;
const notices: string[] = [];

// The messages' store is read through the conversation list, which must list the conversation.
function registerConversation(): void {
  if (!bridge.exists(`${P}/.kavi/conversations.json`)) bridge.put(`${P}/.kavi/conversations.json`, JSON.stringify({ conversations: [conv(0)], runStates: {} }));
}

/** Damage kinds: how the text of a whole document is spoiled, and which records must survive. */
const damages: Array<{ kind: string; spoil: (text: string) => string; survive: number[] }> = [
  // Cut in the middle of the record at the half: the records before it survive.
  { kind: 'cut in half', spoil: (text) => text.slice(0, text.indexOf(marker(N / 2))), survive: [0, 1, 2] },
  // One record in the middle no longer parses; its neighbours on both sides survive.
  { kind: 'a broken record in the middle', spoil: (text) => text.replace(`"${marker(2)}"`, marker(2)), survive: [0, 1, 3, 4, 5] },
  { kind: 'no JSON at all', spoil: () => '\u0000\u0001 这不是 JSON', survive: [] },
];

beforeEach(() => {
  bridge = new FakeBridge();
  setTransport(bridge);
  resetFileServiceForTests();
  notices.length = 0;
  registerWorkspaceServices({ notify: (_kind, message) => notices.push(message) });
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});

afterEach(() => {
  vi.restoreAllMocks();
});

describe.each(stores)('$name', (store) => {
  it.each(damages)('$kind: kept aside, what parses is loaded and survives the next save', async ({ spoil, survive }) => {
    const damaged = spoil(JSON.stringify(store.document(), null, 2));
    bridge.put(store.file, damaged);
    const want = survive.map(marker);

    expect(await store.load()).toEqual(want);
    const folder = store.file.slice(0, store.file.lastIndexOf('/'));
    const name = store.file.slice(store.file.lastIndexOf('/') + 1);
    const kept = Object.keys(bridge.snapshot(folder)).filter((f) => f.startsWith(`${name}.corrupt-`));
    expect(kept).toHaveLength(1);
    expect(bridge.text(`${folder}/${kept[0]}`)).toBe(damaged);
    expect(notices).toHaveLength(1);
    expect(notices[0]).toContain(`「${name}」已损坏，原文件已另存为 ${folder}/${kept[0]}`);

    await store.saveOneMore();
    expect(await store.load()).toEqual([...want, '新记录']);
    expect(Object.keys(bridge.snapshot(folder)).filter((f) => f.startsWith(`${name}.corrupt-`))).toHaveLength(1);
  });
});

describe('a damaged file that cannot be kept aside', () => {
  it('is never replaced by a save', async () => {
    const file = `${P}/.kavi/review.json`;
    bridge.put(file, '[{"id":"r1","title":"只在这里"');
    bridge.failWhen('copy_file', () => 'disk full');
    expect(await loadReviewItems(P)).toEqual([]);
    expect(notices[0]).toContain('另存副本也失败了');
    await expect(saveReviewItems(P, [review('新记录')])).rejects.toThrow('本次不会覆盖它');
    expect(bridge.text(file)).toBe('[{"id":"r1","title":"只在这里"');
  });
});

describe('the same damage loaded again before a save', () => {
  it('is kept once: an identical copy kept earlier (before a reload) serves again', async () => {
    const file = `${P}/.kavi/review.json`;
    const damaged = '[{"id":"r1","type":"plot","title":"留下","description":"","resolved":false,"createdAt":1},{"id":"r2"';
    bridge.put(file, damaged);
    bridge.put(`${file}.corrupt-1`, damaged);
    expect((await loadReviewItems(P)).map((r) => r.title)).toEqual(['留下']);
    expect(Object.keys(bridge.snapshot(`${P}/.kavi`)).filter((f) => f.startsWith('review.json.corrupt-'))).toEqual(['review.json.corrupt-1']);
    expect(notices).toEqual([`「review.json」已损坏，原文件已另存为 ${file}.corrupt-1；能读出的 1 条记录已保留。`]);
  });
});
