// The outline agent's three timing targets, each against a peer measured in the same process:
// loading a 20 MB ".kavi/outline-chats.json" against one JSON.parse of the same text; reading,
// validating and stripping the protocol blocks of a 300,000-character reply against one JSON.parse
// of its blocks plus one indexOf pass over it; and the same work on a hostile reply (10,000 unclosed
// markers and braces, then with one and with 1,000 closing braces at its end) against a plain reply
// of the same length.
import { FakeBridge } from '../../ui/platform/test-support/fake-bridge';
import { setTransport } from '../../ui/platform';
import { resetFileServiceForTests } from '../../ui/project/fs';
import { useWikiStore } from '../../ui/project/wiki-store';
import { outlineStoreEnvironment, useOutlineChatStore } from '../../ui/outline/outline-chat-store';
import { parseIntentClarity, parseOutlineDiscussProtocol, parseOutlinePlanProtocol, validateOutlineDiscussProtocol, validateOutlinePlanProtocol } from '../../ui/outline/protocols';
import { parseNextStep, stripProtocolBlocksForDisplay } from '../../ui/outline/next-step';
import { requirementFieldsFor } from '../../ui/outline/requirement-fields';
import { median, prose, time } from '../bench-kit';
import { figure, sized } from '../figure.mjs';

const ROUNDS = sized(9, 2);
const PROJECT = '/books/灯塔';
const FILE = `${PROJECT}/.kavi/outline-chats.json`;

function chatsDocument(targetBytes: number): string {
  const conversations: unknown[] = [];
  const runStates: Record<string, unknown> = {};
  let bytes = 0;
  for (let c = 0; bytes < targetBytes; c++) {
    const messages: unknown[] = [];
    for (let m = 0; m < 40; m++) {
      const user = m % 2 === 0;
      const message: Record<string, unknown> = { id: `c${c}-m${m}`, role: user ? 'user' : 'assistant', content: prose(c * 100 + m, user ? 120 : 1800) };
      if (!user && m % 8 === 1) {
        message.outlineDiscussProtocol = {
          status: 'needs_decision',
          module: '卷纲',
          judgment: prose(m, 80),
          nextStep: '拍板后继续',
          decisions: [{ id: 'd1', question: '主角身份', options: [{ id: 'A', label: '守灯人' }, { id: 'B', label: '渔民' }, { id: 'CUSTOM', label: '其它' }], preferenceId: 'A', preferenceReason: '贴合主题' }],
          agreed: [{ id: 'a1', question: '基调', value: '悬疑' }],
        };
        message.contextHubSnapshot = { id: `snap-${c}-${m}`, surface: 'ai-outline' };
      }
      if (user && m === 0) message.novelGenerationRequest = { version: 1, summary: '创建新书大纲 · 种田', details: ['故事灵感/处理要求：灯塔'], modelContent: prose(c, 600) };
      messages.push(message);
    }
    const conversation = { id: `conv-${c}`, title: `大纲对话 ${c}`, createdAt: c, updatedAt: c + 1, messages, contextSummary: { text: prose(c, 400), dependencyFingerprint: `fp${c}`, updatedAt: c } };
    runStates[`conv-${c}`] = { status: c % 5 === 0 ? 'running' : 'idle', updatedAt: c };
    const text = JSON.stringify(conversation);
    bytes += Buffer.byteLength(text);
    conversations.push(conversation);
  }
  return JSON.stringify({ conversations, activeConversationId: 'conv-1', runStates }, null, 2);
}

async function loadBench(): Promise<void> {
  const bridge = new FakeBridge();
  const text = chatsDocument(sized(20, 1) * 1024 * 1024);
  bridge.put(FILE, '{}');
  // The file's text is answered as the bridge hands it to the page, a string; the in-memory back
  // end's own byte decoding is no part of the store's load.
  const wire = Object.create(bridge) as FakeBridge;
  wire.invoke = async <T>(command: string, args?: Record<string, unknown>) => (command === 'read_file' && args?.path === FILE ? (text as T) : bridge.invoke<T>(command, args));
  setTransport(wire);
  resetFileServiceForTests();
  outlineStoreEnvironment.pruneSnapshots = async () => undefined;
  useWikiStore.setState({ project: { id: 'bench', name: '灯塔', path: PROJECT } });
  const loads: number[] = [];
  const parses: number[] = [];
  for (let r = 0; r < ROUNDS; r++) {
    useOutlineChatStore.getState().reset();
    parses.push(await time(async () => JSON.parse(text)));
    loads.push(await time(() => useOutlineChatStore.getState().loadFromDisk()));
  }
  const s = useOutlineChatStore.getState();
  if (!s.loaded || s.conversations.length === 0) throw new Error('the conversations did not load');
  const l = median(loads);
  const p = median(parses);
  const mb = Buffer.byteLength(text) / 1024 / 1024;
  console.log(`outline conversations load (${mb.toFixed(1)} MB, ${s.conversations.length} conversations): ${l.toFixed(1)} ms; JSON.parse of the same text: ${p.toFixed(1)} ms; ratio ${(l / p).toFixed(2)} (target <= 1.50)`);
  figure('outline conversations load', l / p, 'JSON.parse of the same text', '<= 1.5');
}

// --- protocol blocks ----------------------------------------------------------------------------------

// A plan-and-discussion reply as the model writes one: a short judgement in prose, then the blocks,
// which carry nearly all of its length (the plan's steps and elements, the decisions and agreed
// points), then the next-step block.
function discussJson(size: number): string {
  const agreed: unknown[] = [];
  const o = { status: 'needs_decision', module: '卷纲', judgment: prose(1, 2000), nextStep: '拍板后继续', decisions: [1, 2, 3].map((i) => ({ id: `d${i}`, question: `分歧${i}`, options: [{ id: 'A', label: prose(i, 300) }, { id: 'B', label: prose(i + 9, 300) }], preferenceId: 'a', preferenceReason: prose(i, 200) })), agreed };
  while (JSON.stringify(o).length < size) agreed.push({ id: `a${agreed.length}`, question: `问题${agreed.length}`, value: prose(agreed.length, 300) });
  return JSON.stringify(o);
}

function planJson(size: number): string {
  const steps: unknown[] = [];
  const o = {
    status: 'ready',
    module: '故事大纲',
    elements: requirementFieldsFor('故事大纲').map((f) => ({ key: f.key, value: prose(f.key.length, 400), source: 'user', satisfied: true })),
    missing: [],
    questions: [],
    plan: { summary: prose(3, 1500), steps, files: [{ targetFolder: '大纲', fileName: '总纲.md', fileType: 'outline', writeMode: 'create', elements: [] }], order: '先总纲', risks: ['节奏'], openQuestions: [] },
  };
  while (JSON.stringify(o).length < size) steps.push({ title: `步骤${steps.length}`, detail: prose(steps.length, 400) });
  return JSON.stringify(o);
}

const NEXT_JSON = JSON.stringify({ completedModule: '卷纲', completedScope: '第一卷', recommendations: [{ id: 'A', label: '完善人物小传', reason: '补人物' }, { id: 'D', label: '自定义', reason: '你来说' }] });

function protocolReply(length: number): { reply: string; blocks: string[] } {
  const proseLength = Math.floor(length * 0.1);
  const discuss = discussJson(Math.floor(length * 0.35));
  const plan = planJson(length - proseLength - discuss.length - NEXT_JSON.length - 200);
  const blocks = [discuss, plan, NEXT_JSON];
  const wrapped = [`<!-- outline_discuss -->\n${discuss}\n<!-- /outline_discuss -->`, `<!-- outline_plan -->\n${plan}\n<!-- /outline_plan -->`, `<!-- next_step -->\n${NEXT_JSON}\n<!-- /next_step -->`];
  const room = Math.max(0, length - wrapped.reduce((n, w) => n + w.length, 0) - 3);
  return { reply: `${outlineProse(room)}\n${wrapped[0]}\n${wrapped[1]}\n${wrapped[2]}`, blocks };
}

/** Outline-shaped prose: headings, list lines with bold labels, a few tables. */
function outlineProse(length: number): string {
  const parts: string[] = [];
  let n = 0;
  for (let i = 0; n < length; i++) {
    const p = i % 10 === 0 ? `## 第${i}章\n` : i % 7 === 0 ? `| 名 | 值 |\n| --- | --- |\n| 甲${i} | 乙 |\n` : `- **要点${i}**：${prose(i, 120)}\n`;
    parts.push(p);
    n += p.length;
  }
  return parts.join('').slice(0, length);
}

function readAll(reply: string): number {
  let found = 0;
  const d = parseOutlineDiscussProtocol(reply);
  if (d.kind === 'valid' && validateOutlineDiscussProtocol(d.protocol).kind !== 'invalid') found++;
  const p = parseOutlinePlanProtocol(reply);
  if (p.kind === 'valid' && validateOutlinePlanProtocol(p.protocol, requirementFieldsFor(p.protocol.module)).kind !== 'invalid') found++;
  if (parseIntentClarity(reply).kind !== 'none') found++;
  if (parseNextStep(reply, { allowFallback: true }).recommendation) found++;
  found += stripProtocolBlocksForDisplay(reply).length > 0 ? 1 : 0;
  return found;
}

function repeat(fn: (i: number) => unknown, times: number): number {
  const t = performance.now();
  for (let i = 0; i < times; i++) fn(i);
  return (performance.now() - t) / times;
}

/** Copies of a reply that differ in their first character, as two replies do: the parsers keep
 * what they found of the last text they read, so each timed call gets a text none of them has seen. */
function variants(reply: string, n: number): string[] {
  return Array.from({ length: n }, (_, i) => `${String.fromCharCode(0x4e00 + i)}${reply}`);
}

function blocksBench(): void {
  const { reply, blocks } = protocolReply(sized(300_000, 30_000));
  if (readAll(reply) !== 4) throw new Error('the reply blocks were not all read');
  const ours: number[] = [];
  const peer: number[] = [];
  const texts = variants(reply, 20);
  for (let r = 0; r < ROUNDS; r++) {
    ours.push(repeat((i) => readAll(texts[i]), 20));
    peer.push(repeat((i) => {
      for (const b of blocks) JSON.parse(b);
      return texts[i].indexOf('<!-- missing -->');
    }, 20));
  }
  const o = median(ours);
  const p = median(peer);
  console.log(`outline reply blocks (${reply.length} characters): parse, validate and strip ${o.toFixed(2)} ms; JSON.parse of its blocks plus one indexOf pass ${p.toFixed(2)} ms; ratio ${(o / p).toFixed(2)} (target <= 3.00)`);
  figure('outline reply blocks', o / p, 'JSON.parse of its blocks plus one indexOf pass', '<= 3');
}

function hostileBench(): void {
  const unit = '<!-- outline_discuss --> { "a": { <!-- outline_plan --> { <!-- next_step --> { <!-- intent_clarity -->{ <details> ';
  let hostile = '';
  let markers = 0;
  while (markers < sized(10_000, 1_000)) {
    hostile += `${unit}${prose(markers, 20)}\n`;
    markers += 4;
  }
  const plain = protocolReply(hostile.length).reply;
  // Without any closing brace the unclosed blocks are settled by one search; with some at the very
  // end the shared brace pass stops once the braces open outnumber the closing ones left.
  const closedAtEnd = `${hostile.slice(0, -1)}}`;
  const manyClosedAtEnd = `${hostile.slice(0, -1)}${'}'.repeat(1000)}`;
  const plains = variants(plain, 10);
  const cases = [
    ['10,000 unclosed markers and braces', hostile],
    ['the same with one closing brace at its end', closedAtEnd],
    ['the same with 1,000 closing braces at its end', manyClosedAtEnd],
  ] as const;
  for (const [label, text] of cases) {
    const hostiles = variants(text, 10);
    const h: number[] = [];
    const p: number[] = [];
    for (let r = 0; r < ROUNDS; r++) {
      h.push(repeat((i) => readAll(hostiles[i]), 10));
      p.push(repeat((i) => readAll(plains[i]), 10));
    }
    const hm = median(h);
    const pm = median(p);
    console.log(`hostile outline reply (${text.length} characters, ${label}): ${hm.toFixed(2)} ms; a plain reply of the same length with its blocks ${pm.toFixed(2)} ms; ratio ${(hm / pm).toFixed(2)} (target <= 2.00)`);
    figure(`hostile outline reply, ${label.replace(/^10,000 /, '')}`, hm / pm, 'a plain reply of the same length with its blocks', '<= 2');
  }
}

async function main() {
  await loadBench();
  blocksBench();
  hostileBench();
}

void main().catch((err) => {
  console.error(err);
  process.exit(1);
});
