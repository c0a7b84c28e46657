// Catches a view's rendering failure, shows it with a retry, and hands it to the native log.
import { Component, type ErrorInfo, type ReactNode } from 'react';
import { invoke } from '../platform';
import { isDesktopShell } from '../lib/platform';
import { reportException } from './crash-reporting';

interface Props {
  fallback?: ReactNode;
  children?: ReactNode;
}

interface State {
  hasError: boolean;
  error: unknown;
  componentStack: string | null;
}

function messageOf(error: unknown): string {
  if (error instanceof Error) return error.message;
  return typeof error === 'string' ? error : String(error);
}

function stackOf(error: unknown): string {
  return error instanceof Error && typeof error.stack === 'string' ? error.stack : '';
}

export class ErrorBoundary extends Component<Props, State> {
  state: State = { hasError: false, error: null, componentStack: null };

  static getDerivedStateFromError(error: unknown): Partial<State> {
    return { hasError: true, error, componentStack: null };
  }

  componentDidCatch(error: unknown, info: ErrorInfo): void {
    const componentStack = info.componentStack ?? null;
    console.error('ErrorBoundary caught:', error, componentStack);
    reportException(error);
    this.setState({ componentStack });
    if (!isDesktopShell()) return;
    try {
      invoke('log_error', { message: messageOf(error), stack: stackOf(error), componentStack: componentStack ?? '' }).catch(() => undefined);
    } catch {
      // The log is best effort; the panel still shows.
    }
  }

  private retry = () => this.setState({ hasError: false, error: null, componentStack: null });

  render(): ReactNode {
    if (!this.state.hasError) return this.props.children;
    if (this.props.fallback !== undefined) return this.props.fallback;
    const { error, componentStack } = this.state;
    const stack = stackOf(error);
    return (
      <div className="kv-error-panel" role="alert">
        <h2 className="kv-error-title">应用运行出错</h2>
        <p className="kv-error-message">{messageOf(error)}</p>
        {componentStack && (
          <details className="kv-error-details">
            <summary>错误详情</summary>
            <pre>{componentStack}</pre>
          </details>
        )}
        {stack && (
          <details className="kv-error-details">
            <summary>调用栈</summary>
            <pre>{stack}</pre>
          </details>
        )}
        <button type="button" className="kv-button kv-button--default kv-button-size--default" onClick={this.retry}>
          重试
        </button>
      </div>
    );
  }
}
