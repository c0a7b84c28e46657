// The benchmark's page: the writing chat panel with the program's own styles and stores, beside an
// empty work area at the panel's usual width, driven from the benchmark through `window.__chat`;
// and the peers, plain elements doing the same work in the same page. Built only by the benchmark,
// never shipped.
import { createRoot } from 'react-dom/client';
import '../../ui/styles/skins.css';
import '../../ui/styles/components.css';
import '../../ui/styles/shell.css';
import '../../ui/styles/project.css';
import '../../ui/styles/writing.css';
import '../../ui/styles/chat.css';
import { openProject, readFile } from '../../ui/project/fs';
import { useWikiStore } from '../../ui/project/wiki-store';
import { ChatPanel } from '../../ui/writing/chat/ChatPanel';
import { loadChatHistoryStep } from '../../ui/writing/chat/chat-lifecycle';
import { useChatStore, type ChatMessage } from '../../ui/writing/chat/chat-store';
import { watchFrames } from '../frame-watch';

const frame = () => new Promise<number>((r) => requestAnimationFrame(r));
/** After the next paint: a frame, then the task queued behind it. */
const painted = () => new Promise<number>((r) => requestAnimationFrame(() => setTimeout(() => r(performance.now()), 0)));

const PIECE = '夜色压下来，灯火一盏接一盏地熄了。他没有回头，只把手按在刀柄上，像按住一段旧事。';

/** A plain column the peers fill, the panel's width, in place of the panel (hidden meanwhile). */
function bareColumn(): HTMLDivElement {
  document.getElementById('root')!.style.display = 'none';
  document.getElementById('bare')?.remove();
  const column = document.createElement('div');
  column.id = 'bare';
  column.style.cssText = 'width:460px;height:100%;overflow:auto;white-space:pre-wrap;font:14px/1.7 sans-serif';
  document.body.append(column);
  return column;
}

const hooks = {
  /** The peer of openToPaintedPanel: the project opened, its conversation list and the newest
   * conversation's messages read and parsed, the messages put in plain elements, painted. */
  bareOpen: async (path: string): Promise<number> => {
    const t0 = performance.now();
    await openProject(path);
    const list = JSON.parse(await readFile(`${path}/.kavi/conversations.json`)) as { conversations: Array<{ id: string; updatedAt: number }> };
    const newest = [...list.conversations].sort((a, b) => b.updatedAt - a.updatedAt)[0];
    const messages = JSON.parse(await readFile(`${path}/.kavi/chats/${newest.id}.json`)) as ChatMessage[];
    const column = bareColumn();
    for (const m of messages) {
      const div = document.createElement('div');
      div.textContent = m.content;
      column.append(div);
    }
    return (await painted()) - t0;
  },

  /** The peer of streamReply: the same messages as plain elements and the same tokens at the same
   * rate set as the text of one plain element, every frame's length recorded. */
  bareStream: async (count: number, chars: number, total: number, tokenChars: number, perSecond: number): Promise<number[]> => {
    const column = bareColumn();
    const line = '雪落在长夜城的屋檐上，林渊推开门，看见那盏灯。风从北边吹来，带着旧日的消息。\n\n';
    const body = line.repeat(Math.ceil(chars / line.length)).slice(0, chars);
    for (let i = 0; i < count; i++) {
      const div = document.createElement('div');
      div.textContent = i % 2 === 0 ? `第${i}问：${body.slice(0, 200)}` : body;
      column.append(div);
    }
    const reply = document.createElement('div');
    column.append(reply);
    await painted();
    const watched = watchFrames();
    const frames = watched.frames;
    let text = '';
    let source = 0;
    let sent = 0;
    const start = performance.now();
    while (text.length < total) {
      const due = Math.floor(((performance.now() - start) / 1000) * perSecond);
      while (sent < due && text.length < total) {
        let token = '';
        for (let k = 0; k < tokenChars; k++) token += PIECE[source++ % PIECE.length];
        if (sent % 40 === 39) token += '\n\n';
        text += token;
        sent++;
      }
      reply.textContent = text;
      column.scrollTop = column.scrollHeight;
      await new Promise((r) => setTimeout(r, 1000 / perSecond));
    }
    await painted();
    watched.stop();
    return frames.slice(2);
  },

  openToPaintedPanel: async (path: string): Promise<number> => {
    const t0 = performance.now();
    const project = await openProject(path);
    useWikiStore.getState().setProject(project);
    await loadChatHistoryStep.run(project, { isOpen: () => useWikiStore.getState().project?.path === project.path });
    for (;;) {
      await frame();
      if (document.querySelectorAll('.kv-chat-panel .kv-chat-msg').length > 0) break;
    }
    const elapsed = (await painted()) - t0;
    // The other conversations come in after the paint: the next run (or its peer) starts once they
    // are in, so it never shares the back end with this one's reads.
    const all = () => {
      const { conversations, messages } = useChatStore.getState();
      return new Set(messages.map((m) => m.conversationId)).size >= conversations.length;
    };
    for (const until = performance.now() + 10_000; !all() && performance.now() < until; ) await frame();
    return elapsed;
  },

  /** A conversation of `count` messages of `chars` characters each, active and painted. */
  seedConversation: async (count: number, chars: number): Promise<number> => {
    const chat = useChatStore.getState();
    const id = chat.createConversation();
    const line = '雪落在长夜城的屋檐上，林渊推开门，看见那盏灯。**风**从北边吹来，带着旧日的消息。\n\n';
    const body = line.repeat(Math.ceil(chars / line.length)).slice(0, chars);
    const messages: ChatMessage[] = Array.from({ length: count }, (_, i) => ({
      id: `m${i}`,
      role: i % 2 === 0 ? 'user' : 'assistant',
      content: i % 2 === 0 ? `第${i}问：${body.slice(0, 200)}` : body,
      timestamp: Date.now() - (count - i) * 1000,
      conversationId: id,
    }));
    chat.setMessages([...chat.messages, ...messages]);
    chat.setActiveConversation(id);
    await painted();
    return document.querySelectorAll('.kv-chat-msg').length;
  },

  /** Streams `total` characters in tokens of `tokenChars` at `perSecond` tokens a second into the
   * active conversation, recording every frame's length; answers the frame times in milliseconds. */
  streamReply: async (total: number, tokenChars: number, perSecond: number): Promise<number[]> => {
    const chat = useChatStore.getState();
    const id = chat.activeConversationId!;
    const piece = '夜色压下来，灯火一盏接一盏地熄了。他没有回头，只把手按在刀柄上，像按住一段旧事。';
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
        for (let k = 0; k < tokenChars; k++) token += piece[source++ % piece.length];
        if (sent % 40 === 39) token += '\n\n';
        text += token;
        sent++;
      }
      useChatStore.setState((s) => ({ streamingContents: { ...s.streamingContents, [id]: text } }));
      await new Promise((r) => setTimeout(r, 1000 / perSecond));
    }
    await painted();
    watched.stop();
    return frames.slice(2);
  },
};
(window as unknown as { __chat: typeof hooks }).__chat = hooks;

createRoot(document.getElementById('root')!).render(
  <div style={{ width: 460, height: '100%', display: 'flex' }}>
    <ChatPanel />
  </div>,
);
