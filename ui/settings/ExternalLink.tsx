// A link that leaves the program: a new window, no referrer, and inside the desktop window the
// system's browser through the shell.
import type { ReactNode } from 'react';
import { workspaceServices } from '../project/workspace-services';

export function ExternalLink({ href, children, className }: { href: string; children: ReactNode; className?: string }) {
  // An address the build does not set leaves the text plain.
  if (!href) return <span className={className}>{children}</span>;
  return (
    <a
      href={href}
      target="_blank"
      rel="noopener noreferrer"
      referrerPolicy="no-referrer"
      className={className}
      onClick={(e) => {
        const open = workspaceServices().openExternalUrl;
        if (!open) return;
        e.preventDefault();
        void open(href);
      }}
    >
      {children}
    </a>
  );
}
