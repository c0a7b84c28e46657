// Section titles that open the user-manual page of their view. The manual's addresses are
// settings; while none is configured the titles are plain text.
import type { KeyboardEvent } from 'react';
import { openExternalUrl } from './external-url';

export type HelpKey = 'bookAnalysis' | 'outline' | 'memory' | 'soul' | 'settings' | 'review' | 'graph' | 'chapter' | 'storySimulation';

export const HELP_LINKS: Partial<Record<HelpKey, string>> = {};

/** Installs the manual addresses (from the settings) in place of the current ones. */
export function configureHelpLinks(links: Partial<Record<HelpKey, string>>): void {
  for (const key of Object.keys(HELP_LINKS) as HelpKey[]) delete HELP_LINKS[key];
  Object.assign(HELP_LINKS, links);
}

export function helpLinkFor(key: string | undefined | null): string | undefined {
  if (!key) return undefined;
  const link = HELP_LINKS[key as HelpKey];
  return link ? link : undefined;
}

export interface TitleWithHelpProps {
  title: string;
  helpKey?: string;
  helpTitle?: string;
  className?: string;
}

export function TitleWithHelp({ title, helpKey, helpTitle, className }: TitleWithHelpProps) {
  const link = helpLinkFor(helpKey);
  if (!link) return <span className={className}>{title}</span>;
  const open = () => void openExternalUrl(link);
  const onKey = (e: KeyboardEvent<HTMLSpanElement>) => {
    if (e.key === 'Enter' || e.key === ' ') {
      e.preventDefault();
      e.stopPropagation();
      open();
    }
  };
  return (
    <span
      role="button"
      tabIndex={0}
      title={helpTitle ?? `${title}使用说明`}
      className={className ? `kv-help-title ${className}` : 'kv-help-title'}
      onClick={(e) => {
        e.stopPropagation();
        open();
      }}
      onKeyDown={onKey}
    >
      {title}
      <span className="kv-help-icon" aria-hidden="true">
        ↗
      </span>
    </span>
  );
}

/** The names other views use for the same title. */
export const HelpTitle = TitleWithHelp;
export const ViewHelpHeader = TitleWithHelp;
