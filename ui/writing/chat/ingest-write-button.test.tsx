import { cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setTransport } from '../../platform';
import { FakeBridge } from '../../platform/test-support/fake-bridge';
import { resetFileServiceForTests } from '../../project/fs';
import { initialWikiState, useWikiStore } from '../../project/wiki-store';
import { registerWorkspaceServices, resetWorkspaceServices } from '../../project/workspace-services';
import { useChatStore } from './chat-store';
import { IngestWriteButton } from './IngestWriteButton';

beforeEach(() => {
  setTransport(new FakeBridge());
  resetFileServiceForTests();
  useWikiStore.setState({ ...initialWikiState(), project: { id: 'p', name: '长夜', path: '/书/长夜' }, novelMode: true });
});
afterEach(() => {
  cleanup();
  resetWorkspaceServices();
  useChatStore.setState({ mode: 'chat', ingestSource: null });
});

describe('the ingest write button', () => {
  it('is shown only in ingest mode with an answer, and routes the answer to the conversation that asked', async () => {
    const chat = useChatStore.getState();
    const asking = chat.createConversation();
    useChatStore.getState().addMessage('assistant', '这份设定讲了北境。');
    const other = useChatStore.getState().createConversation();
    useChatStore.getState().setActiveConversation(asking);
    registerWorkspaceServices({
      executeIngestWrites: async (_p, _m, conversation) => {
        conversation.startStreaming();
        // The writer opens another conversation while the answer streams.
        useChatStore.getState().setActiveConversation(other);
        conversation.appendStreamToken('答');
        conversation.finalizeStream('答');
        conversation.addMessage('system', '未写入任何文件。LLM 响应中未包含有效的文件块。');
        return [];
      },
    });
    const { rerender } = render(<IngestWriteButton conversationId={asking} />);
    expect(screen.queryByRole('button', { name: '写入章节' })).toBeNull();
    useChatStore.getState().setMode('ingest');
    rerender(<IngestWriteButton conversationId={asking} />);
    fireEvent.click(await screen.findByRole('button', { name: '写入章节' }));
    await waitFor(() => expect(useChatStore.getState().messages.filter((m) => m.conversationId === asking).map((m) => m.content)).toEqual(['这份设定讲了北境。', '答', '未写入任何文件。LLM 响应中未包含有效的文件块。']));
    expect(useChatStore.getState().messages.filter((m) => m.conversationId === other)).toEqual([]);
    expect(useChatStore.getState().streamingContents[asking]).toBeUndefined();
  });
});
