// The benchmark's page: the writing chat panel or the outline assistant, with the program's own
// styles and stores, at the panel's usual width, driven from the benchmark through `window.__frames`.
// Built only by the benchmark, never shipped.
import { createRoot } from 'react-dom/client';
import '../../../ui/styles/skins.css';
import '../../../ui/styles/components.css';
import '../../../ui/styles/shell.css';
import '../../../ui/styles/project.css';
import '../../../ui/styles/writing.css';
import '../../../ui/styles/chat.css';
import { OutlineChatPanel } from '../../../ui/outline/OutlineChatPanel';
import { useOutlineChatStore } from '../../../ui/outline/outline-chat-store';
import type { OutlineMessage } from '../../../ui/outline/outline-chat-types';
import { ChatPanel } from '../../../ui/writing/chat/ChatPanel';
import { useChatStore, type ChatMessage } from '../../../ui/writing/chat/chat-store';
import { watchFrames } from '../../frame-watch';

const frame = () => new Promise<number>((r) => requestAnimationFrame(r));
/** After the next paint: a frame, then the task queued behind it. */
const painted = () => new Promise<number>((r) => requestAnimationFrame(() => setTimeout(() => r(performance.now()), 0)));

const root = createRoot(document.getElementById('root')!);
const LINE = '雪落在长夜城的屋檐上，林渊推开门，看见那盏灯。**风**从北边吹来，带着旧日的消息。\n\n';
const PIECE = '## 第一卷 北门\n- **冲突：**守城人背叛\n夜色压下来，灯火一盏接一盏地熄了。他没有回头，只把手按在刀柄上，像按住一段旧事。';

function body(chars: number): string {
  return LINE.repeat(Math.ceil(chars / LINE.length)).slice(0, chars);
}

/** Streams `total` characters in tokens of `tokenChars` at `perSecond` tokens a second through
 * `publish`, recording every frame's length; answers the frame times in milliseconds. */
async function stream(total: number, tokenChars: number, perSecond: number, publish: (text: string) => void): Promise<number[]> {
  let text = '';
  let source = 0;
  const watched = watchFrames();
  const frames = watched.frames;
  const start = performance.now();
  let sent = 0;
  while (text.length < total) {
    // Tokens are due by the clock, so a slow frame is followed by the tokens it held back.
    const due = Math.floor(((performance.now() - start) / 1000) * perSecond);
    while (sent < due && text.length < total) {
      let token = '';
      for (let k = 0; k < tokenChars; k++) token += PIECE[source++ % PIECE.length];
      if (sent % 8 === 7) token += '\n\n';
      text += token;
      sent++;
    }
    publish(text);
    await new Promise((r) => setTimeout(r, 1000 / perSecond));
  }
  await painted();
  watched.stop();
  return frames.slice(2);
}

const hooks = {
  /** The writing chat with a conversation of `count` messages of `chars` characters, painted. */
  seedWriting: async (count: number, chars: number): Promise<number> => {
    root.render(
      <div style={{ width: 460, height: '100%', display: 'flex' }}>
        <ChatPanel />
      </div>,
    );
    const chat = useChatStore.getState();
    const id = chat.createConversation();
    const text = body(chars);
    const messages: ChatMessage[] = Array.from({ length: count }, (_, i) => ({
      id: `w${i}`,
      role: i % 2 === 0 ? 'user' : 'assistant',
      content: i % 2 === 0 ? `第${i}问：${text.slice(0, 200)}` : text,
      timestamp: Date.now() - (count - i) * 1000,
      conversationId: id,
    }));
    chat.setMessages(messages);
    chat.setActiveConversation(id);
    await painted();
    for (let i = 0; i < 5; i++) await frame();
    return document.querySelectorAll('.kv-chat-msg').length;
  },

  streamWriting: (total: number, tokenChars: number, perSecond: number): Promise<number[]> => {
    const id = useChatStore.getState().activeConversationId!;
    return stream(total, tokenChars, perSecond, (text) => useChatStore.setState((s) => ({ streamingContents: { ...s.streamingContents, [id]: text } })));
  },

  /** The outline assistant with a conversation of `count` messages, its last reply running, painted. */
  seedOutline: async (count: number, chars: number): Promise<number> => {
    root.render(
      <div style={{ width: 460, height: '100%', display: 'flex' }}>
        <OutlineChatPanel />
      </div>,
    );
    const text = body(chars);
    const id = 'outline-bench';
    const messages: OutlineMessage[] = Array.from({ length: count }, (_, i) => ({
      id: `o${i}`,
      role: i % 2 === 0 ? 'user' : 'assistant',
      content: i % 2 === 0 ? `第${i}问：${text.slice(0, 200)}` : text,
    }));
    messages.push({ id: 'o-reply', role: 'user', content: '生成故事大纲' }, { id: 'o-running', role: 'assistant', content: '', isAgentRunning: true });
    const now = Date.now();
    useOutlineChatStore.setState({
      loaded: true,
      conversations: [{ id, title: '大纲基准', createdAt: now, updatedAt: now, messages }],
      activeConversationId: id,
      runStates: { [id]: { status: 'running', runId: 'bench', updatedAt: now } },
      streamingContents: { [id]: '' },
    });
    await painted();
    for (let i = 0; i < 5; i++) await frame();
    return document.querySelectorAll('.kv-chat-msg').length;
  },

  streamOutline: (total: number, tokenChars: number, perSecond: number): Promise<number[]> => {
    const id = useOutlineChatStore.getState().activeConversationId!;
    return stream(total, tokenChars, perSecond, (text) => useOutlineChatStore.getState().setStreamingContent(id, text));
  },

  /** How much of the streamed reply the panel shows: its last assistant message's text length. */
  shownReplyChars: (): number => {
    const all = document.querySelectorAll('.kv-chat-msg-assistant');
    return all[all.length - 1]?.textContent?.length ?? 0;
  },

  unmount: async (): Promise<void> => {
    root.render(<div />);
    await painted();
  },
};
(window as unknown as { __frames: typeof hooks }).__frames = hooks;
