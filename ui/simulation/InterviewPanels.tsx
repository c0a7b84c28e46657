// The interview chat beside the report and the history overlay of saved interviews.
import { useEffect, useRef, useState } from 'react';
import { confirm as confirmDialog } from '../platform/dialog';
import { useWikiStore } from '../project/wiki-store';
import { listInterviews, type SavedInterview } from '../context/story-framework';
import { chatLlmConfig } from './chat-model';
import { exportInterview } from './interview';
import { useSimulationStore } from './simulation-store';
import { continueInterview, deleteSavedInterview, isSending, saveCurrentInterview, sendInterviewQuestion } from './view-actions';

function timed(kind: 'info' | 'error', text: string, seconds: number): void {
  const s = useSimulationStore.getState();
  if (kind === 'info') s.setInfoMessage(text);
  else s.setError(text);
  setTimeout(() => {
    const now = useSimulationStore.getState();
    if (kind === 'info' && now.infoMessage === text) now.setInfoMessage(null);
    if (kind === 'error' && now.error === text) now.setError(null);
  }, seconds * 1000);
}

const projectPathNow = () => useWikiStore.getState().project?.path ?? null;

export function InterviewChatPanel() {
  const agent = useSimulationStore((s) => s.activeChatAgent);
  const messages = useSimulationStore((s) => s.agentChatMessages);
  const [input, setInput] = useState('');
  const [streaming, setStreaming] = useState(false);
  const [saving, setSaving] = useState(false);
  const [exporting, setExporting] = useState(false);
  const log = useRef<HTMLDivElement>(null);
  useEffect(() => {
    log.current?.scrollTo?.({ top: log.current.scrollHeight });
  }, [messages]);
  if (!agent) return null;
  const send = async () => {
    if (!input.trim() || isSending()) return;
    const text = input;
    setInput('');
    setStreaming(true);
    try {
      await sendInterviewQuestion(text, chatLlmConfig());
    } finally {
      setStreaming(false);
    }
  };
  return (
    <div className="kv-sim-chat" data-testid="sim-interview">
      <header className="kv-sim-row">
        <h4>与 {agent.name} 对话</h4>
        <button
          type="button"
          disabled={saving || messages.length === 0}
          onClick={async () => {
            setSaving(true);
            try {
              await saveCurrentInterview(projectPathNow(), (q) => confirmDialog(q));
            } finally {
              setSaving(false);
            }
          }}
        >
          {saving ? '…' : '保存采访对话'}
        </button>
        <button
          type="button"
          disabled={exporting || messages.length === 0}
          onClick={async () => {
            const projectPath = projectPathNow();
            if (!projectPath) return;
            setExporting(true);
            try {
              timed('info', `对话已导出到：${await exportInterview(projectPath, { name: agent.name, messages })}`, 5);
            } catch (e) {
              timed('error', e instanceof Error && e.message ? e.message : '导出失败', 5);
            } finally {
              setExporting(false);
            }
          }}
        >
          导出对话为MD
        </button>
        <button type="button" onClick={() => useSimulationStore.getState().clearAgentChat()}>
          关闭对话
        </button>
      </header>
      <div className="kv-sim-chat-log" ref={log}>
        {messages.length === 0 ? <p className="kv-sim-muted">你可以向 {agent.name} 提问，了解他/她的想法。</p> : null}
        {messages.map((m, i) => (
          <div key={m.id} className={`kv-sim-bubble ${m.role === 'user' ? 'is-user' : 'is-agent'}`}>
            {m.content || (streaming && i === messages.length - 1 ? '...' : '')}
          </div>
        ))}
      </div>
      <div className="kv-sim-row">
        <textarea
          rows={2}
          value={input}
          placeholder="输入你的问题..."
          disabled={streaming}
          onChange={(e) => setInput(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && !e.shiftKey) {
              e.preventDefault();
              void send();
            }
          }}
        />
        <button type="button" disabled={streaming || !input.trim()} onClick={() => void send()}>
          发送
        </button>
      </div>
    </div>
  );
}

const fullTime = (iso: string) => {
  const d = new Date(iso);
  return Number.isNaN(d.getTime()) ? iso : d.toLocaleString('zh-CN', { year: 'numeric', month: 'numeric', day: 'numeric', hour: '2-digit', minute: '2-digit' });
};

export function InterviewHistoryOverlay() {
  const open = useSimulationStore((s) => s.showInterviewHistory);
  const list = useSimulationStore((s) => s.savedInterviews);
  const viewing = useSimulationStore((s) => s.viewingInterview);
  const [loading, setLoading] = useState(false);
  const [busy, setBusy] = useState<'' | 'continue' | 'export' | 'delete'>('');
  useEffect(() => {
    const projectPath = projectPathNow();
    if (!open || !projectPath) return;
    setLoading(true);
    listInterviews(projectPath)
      .then((items) => useSimulationStore.getState().setSavedInterviews(items))
      .catch((e) => console.warn('加载采访历史失败:', e))
      .finally(() => setLoading(false));
  }, [open]);
  if (!open) return null;
  const s = useSimulationStore.getState();
  const doExport = async (i: SavedInterview) => {
    const projectPath = projectPathNow();
    if (!projectPath) return;
    setBusy('export');
    try {
      timed('info', `采访已导出到：${await exportInterview(projectPath, i)}`, 5);
    } catch (e) {
      timed('error', e instanceof Error && e.message ? e.message : '导出失败', 5);
    } finally {
      setBusy('');
    }
  };
  const doDelete = async (i: SavedInterview) => {
    setBusy('delete');
    try {
      await deleteSavedInterview(projectPathNow(), i, (q) => confirmDialog(q));
    } finally {
      setBusy('');
    }
  };
  return (
    <div className="kv-sim-overlay" role="dialog" aria-label="采访历史">
      <div className="kv-sim-dialog">
        <header className="kv-sim-row">
          <h3>{viewing ? `与 ${viewing.agentName} 的对话` : '采访历史'}</h3>
          <button
            type="button"
            aria-label="关闭"
            onClick={() => {
              s.setShowInterviewHistory(false);
              s.setViewingInterview(null);
            }}
          >
            ×
          </button>
        </header>
        {viewing ? (
          <div>
            <div className="kv-sim-row">
              <button type="button" onClick={() => s.setViewingInterview(null)}>
                返回列表
              </button>
              <span>框架：{viewing.frameworkTitle ?? ''}</span>
              <button
                type="button"
                disabled={busy !== ''}
                onClick={async () => {
                  setBusy('continue');
                  try {
                    await continueInterview(projectPathNow(), viewing);
                  } finally {
                    setBusy('');
                  }
                }}
              >
                {busy === 'continue' ? '恢复中...' : '继续对话'}
              </button>
              <button type="button" disabled={busy !== ''} onClick={() => void doExport(viewing)}>
                {busy === 'export' ? '导出中...' : '导出'}
              </button>
              <button type="button" disabled={busy !== ''} onClick={() => void doDelete(viewing)}>
                {busy === 'delete' ? '删除中...' : '删除'}
              </button>
            </div>
            {viewing.session.messages.length === 0 ? <p className="kv-sim-muted">暂无对话内容</p> : null}
            {viewing.session.messages.map((m) => (
              <div key={m.id} className={`kv-sim-bubble ${m.role === 'user' ? 'is-user' : 'is-agent'}`}>
                <small>{m.role === 'user' ? '你' : viewing.agentName}</small>
                <div>{m.content}</div>
              </div>
            ))}
          </div>
        ) : loading ? (
          <p>加载中...</p>
        ) : list.length === 0 ? (
          <div className="kv-sim-empty">
            <p>暂无保存的采访对话</p>
            <small>在推演报告中与角色对话后点击保存即可</small>
          </div>
        ) : (
          <ul className="kv-sim-result-list">
            {list.map((i) => {
              const last = i.session.messages[i.session.messages.length - 1]?.content ?? '';
              return (
                <li key={i.id}>
                  <button type="button" className="kv-sim-result" onClick={() => s.setViewingInterview(i)}>
                    <strong>{i.agentName}</strong> <span>{i.frameworkTitle ?? ''}</span>
                    <span>{last ? (Array.from(last).length > 50 ? `${Array.from(last).slice(0, 50).join('')}...` : last) : '（空对话）'}</span>
                    <small>
                      {fullTime(i.updatedAt)} · {i.session.messages.length} 条消息
                    </small>
                  </button>
                  <button type="button" onClick={() => void doExport(i)}>
                    导出
                  </button>
                  <button type="button" onClick={() => void doDelete(i)}>
                    删除
                  </button>
                </li>
              );
            })}
          </ul>
        )}
      </div>
    </div>
  );
}
