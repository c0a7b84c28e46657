import { t } from '../i18n';

export function LoadingLine({ text, className }: { text?: string; className?: string }) {
  return (
    <div className={className ? `kv-loading-line ${className}` : 'kv-loading-line'} role="status">
      <span className="kv-spinner" aria-hidden="true" />
      <span>{text ?? t('common.loading', { defaultValue: '加载中...' })}</span>
    </div>
  );
}
