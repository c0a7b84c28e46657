// The status boxes of the Claude Code and Codex presets: what the detection command found, and what
// to do when the program is missing or not ready.
import { useCallback, useEffect, useRef, useState } from 'react';
import { t } from '../lib/i18n';
import { hasShellBackend } from '../llm/shell-env';
import { invoke } from '../platform';
import { cliStateOf, type CliKind, type CliStatusState, type CodexCliRecord } from './local-cli';

type DetectCommand = 'claude_cli_detect' | 'codex_cli_detect';
const PROGRAMS: Record<CliKind, { command: DetectCommand; program: string; install: string; prefix: string }> = {
  claude: { command: 'claude_cli_detect', program: 'claude', install: 'npm i -g @anthropic-ai/claude-code', prefix: 'claude' },
  codex: { command: 'codex_cli_detect', program: 'codex', install: 'npm install -g @openai/codex', prefix: 'codex' },
};

export type Detector = (command: DetectCommand) => Promise<CodexCliRecord>;

const L = (key: string, values?: Record<string, unknown>) => t(`settings.sections.llm.cliStatus.${key}`, values);

/** The lines a box shows for a state and record; the version suffix has no blank without a version. */
export function cliStatusLines(kind: CliKind, state: CliStatusState, record: CodexCliRecord | null): { main: string; path?: string; help: string } {
  const p = PROGRAMS[kind];
  if (state === 'loading') return { main: L(`${p.prefix}Detecting`), help: '' };
  if (state === 'ok') {
    const version = typeof record?.version === 'string' && record.version.trim() ? ` ${record.version.trim()}` : '';
    return {
      main: L(`${p.prefix}Ready`, { versionSuffix: version }),
      path: record?.path ?? undefined,
      help: `${L('authErrorPrefix')}${p.program}${L(`${p.prefix}AuthErrorSuffix`)}`,
    };
  }
  const error = typeof record?.error === 'string' && record.error.trim() ? record.error : L(`${p.prefix}Unavailable`);
  return { main: error, help: `${L('installPrefix')}${p.install}${L('installSuffix')}` };
}

const defaultDetector: Detector = (command) => invoke<CodexCliRecord>(command);

// One gate with the model-list fetch and the model test (detectLocalCli): wherever the program's back
// end answers (the window, or a browser page on kavi-serve), the box detects too.
export function CliStatusBox({ kind, detect = defaultDetector, desktop = hasShellBackend }: { kind: CliKind; detect?: Detector; desktop?: () => boolean }) {
  const [state, setState] = useState<CliStatusState>('loading');
  const [record, setRecord] = useState<CodexCliRecord | null>(null);
  const live = useRef(true);

  const check = useCallback(async () => {
    setState('loading');
    if (!desktop()) {
      setRecord({ installed: false, version: null, path: null, error: L('desktopOnly') });
      setState('err');
      return;
    }
    let next: CodexCliRecord;
    try {
      next = await detect(PROGRAMS[kind].command);
    } catch (err) {
      next = { installed: false, version: null, path: null, error: err instanceof Error ? err.message : String(err) };
    }
    if (!live.current) return;
    setRecord(next);
    setState(cliStateOf(kind, next));
  }, [detect, desktop, kind]);

  useEffect(() => {
    live.current = true;
    void check();
    return () => {
      live.current = false;
    };
  }, [check]);

  const lines = cliStatusLines(kind, state, record);
  return (
    <div className="kv-cli-status" data-ui="cli-status" data-cli={kind}>
      <div className="kv-settings-inline">
        <span className="kv-settings-label">{L('title')}</span>
        <button type="button" className="kv-button kv-button--ghost kv-button-size--xs" disabled={state === 'loading'} onClick={() => void check()}>
          {state === 'loading' ? L('checking') : L('recheck')}
        </button>
      </div>
      <div className="kv-cli-box" data-state={state} role="status">
        {state === 'loading' && <span className="kv-spinner" aria-hidden="true" />}
        <p>{lines.main}</p>
        {lines.path && <code className="kv-cli-path">{lines.path}</code>}
        {lines.help && <p className="kv-settings-hint">{lines.help}</p>}
      </div>
    </div>
  );
}

export const ClaudeCliStatus = () => <CliStatusBox kind="claude" />;
export const CodexCliStatus = () => <CliStatusBox kind="codex" />;
