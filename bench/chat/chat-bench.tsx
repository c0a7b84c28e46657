// The benchmark's page: the writing chat panel with the program's own styles and stores, beside an
// empty work area at the panel's usual width, driven from the benchmark through `window.__chat`.
// Built only by the benchmark, never shipped.
import { createRoot } from 'react-dom/client';
import '../../ui/styles/skins.css';
import '../../ui/styles/components.css';
import '../../ui/styles/shell.css';
import '../../ui/styles/project.css';
import '../../ui/styles/writing.css';
import '../../ui/styles/chat.css';
import { openProject } from '../../ui/project/fs';
import { useWikiStore } from '../../ui/project/wiki-store';
import { ChatPanel } from '../../ui/writing/chat/ChatPanel';
import { loadChatHistoryStep } from '../../ui/writing/chat/chat-lifecycle';
import { useChatStore, type ChatMessage } from '../../ui/writing/chat/chat-store';

const frame = () => new Promise<number>((r) => requestAnimationFrame(r));
/** After the next paint: a frame, then the task queued behind it. */
const painted = () => new Promise<number>((r) => requestAnimationFrame(() => setTimeout(() => r(performance.now()), 0)));

const hooks = {
  openToPaintedPanel: async (path: string): Promise<number> => {
    const t0 = performance.now();
    const project = await openProject(path);
    useWikiStore.getState().setProject(project);
    await loadChatHistoryStep.run(project, { isOpen: () => useWikiStore.getState().project?.path === project.path });
    for (;;) {
      await frame();
      if (document.querySelectorAll('.kv-chat-panel .kv-chat-msg').length > 0) break;
    }
    return (await painted()) - t0;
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
    const frames: number[] = [];
    let last = performance.now();
    let streaming = true;
    const watch = (now: number) => {
      frames.push(now - last);
      last = now;
      if (streaming) requestAnimationFrame(watch);
    };
    requestAnimationFrame((now) => {
      last = now;
      requestAnimationFrame(watch);
    });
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
    streaming = false;
    return frames.slice(2);
  },
};
(window as unknown as { __chat: typeof hooks }).__chat = hooks;

createRoot(document.getElementById('root')!).render(
  <div style={{ width: 460, height: '100%', display: 'flex' }}>
    <ChatPanel />
  </div>,
);
