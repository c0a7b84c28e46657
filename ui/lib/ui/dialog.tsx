// A modal dialog drawn into the document body: overlay, centred content, optional close buttons.
import { createContext, useContext, useEffect, useId, useRef, type HTMLAttributes, type ReactNode } from 'react';
import { createPortal } from 'react-dom';
import { cn } from '../cn';

interface DialogContextValue {
  open: boolean;
  setOpen: (open: boolean) => void;
  titleId: string;
  descriptionId: string;
}

const DialogContext = createContext<DialogContextValue | null>(null);

function useDialog(): DialogContextValue {
  const ctx = useContext(DialogContext);
  if (!ctx) throw new Error('Dialog parts must sit inside <Dialog>');
  return ctx;
}

export function Dialog({ open, onOpenChange, children }: { open: boolean; onOpenChange: (open: boolean) => void; children: ReactNode }) {
  const base = useId();
  return (
    <DialogContext.Provider value={{ open, setOpen: onOpenChange, titleId: `${base}-title`, descriptionId: `${base}-desc` }}>
      {children}
    </DialogContext.Provider>
  );
}

export interface DialogContentProps extends HTMLAttributes<HTMLDivElement> {
  showCloseButton?: boolean;
}

export function DialogContent({ showCloseButton = true, className, children, ...rest }: DialogContentProps) {
  const { open, setOpen, titleId, descriptionId } = useDialog();
  const boxRef = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const previous = document.activeElement as HTMLElement | null;
    boxRef.current?.focus();
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.stopPropagation();
        setOpen(false);
      }
    };
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('keydown', onKey);
      previous?.focus?.();
    };
  }, [open, setOpen]);
  if (!open) return null;
  return createPortal(
    <div className="kv-dialog-layer">
      <div data-slot="dialog-overlay" className="kv-dialog-overlay" onClick={() => setOpen(false)} />
      <div
        ref={boxRef}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        aria-describedby={descriptionId}
        tabIndex={-1}
        data-slot="dialog-content"
        className={cn('kv-dialog-content', className)}
        {...rest}
      >
        {children}
        {showCloseButton && (
          <button type="button" className="kv-dialog-close" onClick={() => setOpen(false)}>
            <span aria-hidden="true">×</span>
            <span className="kv-sr-only">关闭</span>
          </button>
        )}
      </div>
    </div>,
    document.body,
  );
}

export function DialogHeader({ className, ...rest }: HTMLAttributes<HTMLDivElement>) {
  return <div data-slot="dialog-header" className={cn('kv-dialog-header', className)} {...rest} />;
}

export function DialogFooter({ showCloseButton = false, className, children, ...rest }: HTMLAttributes<HTMLDivElement> & { showCloseButton?: boolean }) {
  const { setOpen } = useDialog();
  return (
    <div data-slot="dialog-footer" className={cn('kv-dialog-footer', className)} {...rest}>
      {children}
      {showCloseButton && (
        <button type="button" data-slot="button" className="kv-button kv-button--outline kv-button-size--default" onClick={() => setOpen(false)}>
          关闭
        </button>
      )}
    </div>
  );
}

export function DialogTitle({ className, ...rest }: HTMLAttributes<HTMLHeadingElement>) {
  const { titleId } = useDialog();
  return <h2 id={titleId} data-slot="dialog-title" className={cn('kv-dialog-title', className)} {...rest} />;
}

export function DialogDescription({ className, ...rest }: HTMLAttributes<HTMLParagraphElement>) {
  const { descriptionId } = useDialog();
  return <p id={descriptionId} data-slot="dialog-description" className={cn('kv-dialog-description', className)} {...rest} />;
}
