// The page-side driver of the outline foundations end-to-end test: bundled on the fly and loaded into a page
// served by kavi-serve, it runs the outline store, the web research and the Markdown repair over the
// real bridge against a project folder on disk, and shows what it found in the page.
import { useWikiStore } from '../../ui/project/wiki-store';
import { useOutlineChatStore } from '../../ui/outline/outline-chat-store';
import { formatWebResearch, runOutlineWebResearch } from '../../ui/outline/web-research';
import { repairMarkdownWithModel, repairOutlineMarkdown } from '../../ui/outline/markdown-repair';
import type { LlmConfig } from '../../ui/llm';
import type { SearchApiConfig } from '../../ui/agent';

function show(id: string, text: string): void {
  let el = document.getElementById(id);
  if (!el) {
    el = document.createElement('pre');
    el.id = id;
    document.body.appendChild(el);
  }
  el.textContent = text;
}

export interface StoreView {
  loaded: boolean;
  conversations: Array<{ id: string; title: string; messages: number }>;
  runStates: Record<string, { status: string; error?: string }>;
}

function view(): StoreView {
  const s = useOutlineChatStore.getState();
  return {
    loaded: s.loaded,
    conversations: s.conversations.map((c) => ({ id: c.id, title: c.title, messages: c.messages.length })),
    runStates: Object.fromEntries(Object.entries(s.runStates).map(([id, r]) => [id, { status: r.status, ...(r.error ? { error: r.error } : {}) }])),
  };
}

/** Opens the project for the outline store and loads its conversations. */
export async function openOutlineProject(projectPath: string): Promise<StoreView> {
  useOutlineChatStore.getState().reset();
  useWikiStore.setState({ project: { id: 'e2e-outline', name: '灯塔', path: projectPath } });
  await useOutlineChatStore.getState().loadFromDisk();
  const v = view();
  show('outline-store', JSON.stringify(v, null, 2));
  return v;
}

/** Starts a conversation with one question and saves at once. */
export async function addConversationAndSave(question: string): Promise<StoreView> {
  const store = useOutlineChatStore.getState();
  const id = store.createConversation();
  store.addMessage(id, { id: 'q1', role: 'user', content: question });
  await useOutlineChatStore.getState().saveToDisk();
  return view();
}

export async function research(text: string, search: Partial<SearchApiConfig> | null): Promise<{ markdown: string; failed: string[]; documents: string[] }> {
  const result = await runOutlineWebResearch(text, search);
  const { markdown } = formatWebResearch(result);
  show('outline-research', markdown);
  return { markdown, failed: result.failedUrls, documents: result.importedDocuments.map((d) => d.url) };
}

export async function repair(text: string, config: LlmConfig): Promise<{ text: string; failed: boolean }> {
  let failed = false;
  const out = await repairOutlineMarkdown(text, {
    repairWithModel: (content, maxTokens) => repairMarkdownWithModel({ content, config, maxTokens }),
    onFailure: () => {
      failed = true;
    },
  });
  show('outline-repair', out);
  return { text: out, failed };
}
