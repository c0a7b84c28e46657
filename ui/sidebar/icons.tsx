// Line icons of the directory aside. Drawn inline so they follow the skin's text colour and show
// the same on every system, where emoji fonts may be missing.
import type { ReactNode } from 'react';

function Icon({ children, size = 14 }: { children: ReactNode; size?: number }) {
  return (
    <svg
      className="kv-icon"
      width={size}
      height={size}
      viewBox="0 0 16 16"
      aria-hidden="true"
      focusable="false"
      fill="none"
      stroke="currentColor"
      strokeWidth="1.4"
      strokeLinecap="round"
      strokeLinejoin="round"
    >
      {children}
    </svg>
  );
}

export const PlusIcon = () => (
  <Icon>
    <path d="M8 3v10M3 8h10" />
  </Icon>
);

export const ImportIcon = () => (
  <Icon>
    <path d="M8 2.5v7.5M4.8 7 8 10.2 11.2 7M3 11.5v1.5c0 .3.2.5.5.5h9c.3 0 .5-.2.5-.5v-1.5" />
  </Icon>
);

export const CollapseIcon = () => (
  <Icon>
    <rect x="2.5" y="3" width="11" height="10" rx="1.5" />
    <path d="M6 3v10M10.5 6.5 9 8l1.5 1.5" />
  </Icon>
);

export const SearchIcon = () => (
  <Icon size={13}>
    <circle cx="7" cy="7" r="4.2" />
    <path d="m10.2 10.2 3 3" />
  </Icon>
);

export const ChevronIcon = ({ open }: { open: boolean }) => (
  <Icon size={12}>
    <path d={open ? 'M4.5 6.5 8 10l3.5-3.5' : 'M6.5 4.5 10 8l-3.5 3.5'} />
  </Icon>
);

export const FolderIcon = () => (
  <Icon>
    <path d="M2.5 4.5c0-.6.4-1 1-1h2.8l1.4 1.5h4.8c.6 0 1 .4 1 1v5.5c0 .6-.4 1-1 1h-9c-.6 0-1-.4-1-1z" />
  </Icon>
);

export const PageIcon = () => (
  <Icon>
    <path d="M4 2.5h5l3 3v8H4z" />
    <path d="M9 2.5v3h3M6 8.5h4M6 11h4" />
  </Icon>
);

export const GlobeIcon = () => (
  <Icon>
    <circle cx="8" cy="8" r="5.5" />
    <path d="M2.5 8h11M8 2.5c1.6 1.6 2.2 3.4 2.2 5.5S9.6 11.9 8 13.5M8 2.5C6.4 4.1 5.8 5.9 5.8 8s.6 3.9 2.2 5.5" />
  </Icon>
);

export const MoreIcon = () => (
  <Icon>
    <path d="M3.5 8h.01M8 8h.01M12.5 8h.01" strokeWidth="2.4" />
  </Icon>
);

export const TrashIcon = ({ size }: { size?: number }) => (
  <Icon size={size}>
    <path d="M3 4.5h10M6.5 4.5V3h3v1.5M4.5 4.5l.6 8.2c0 .5.4.8.9.8h4c.5 0 .9-.3.9-.8l.6-8.2" />
  </Icon>
);

export const RestoreIcon = () => (
  <Icon>
    <path d="M3.5 5.5A5 5 0 1 1 3 9" />
    <path d="M3.3 2.8v2.9h2.9" />
  </Icon>
);

export const CloseIcon = () => (
  <Icon>
    <path d="m4.5 4.5 7 7M11.5 4.5l-7 7" />
  </Icon>
);

export const SparkIcon = () => (
  <Icon>
    <path d="M8 2.5 9.3 6.7 13.5 8l-4.2 1.3L8 13.5 6.7 9.3 2.5 8l4.2-1.3z" />
  </Icon>
);

/** The bulk memory extraction: a page with a spark beside it. */
export const ExtractIcon = () => (
  <Icon>
    <path d="M3.5 2.5h5l2 2v9h-7z" />
    <path d="M5.5 7h3M5.5 9.5h3" />
    <path d="M13 2v3M11.5 3.5h3" />
  </Icon>
);
