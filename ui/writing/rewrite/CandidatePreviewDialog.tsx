// The dialog that shows a model's candidate next to the text it would replace; nothing is written
// until the writer presses the apply button.
import { buttonClassName } from '../../lib/ui/button';
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from '../../lib/ui/dialog';
import { ContentComparison } from './ContentComparison';

export interface CandidatePreviewDialogProps {
  open: boolean;
  title: string;
  description?: string;
  sourceLabel: string;
  candidateLabel: string;
  sourceContent: string;
  candidateContent: string;
  applyLabel: string;
  secondaryActionLabel?: string;
  applyDisabled?: boolean;
  secondaryActionDisabled?: boolean;
  comparisonMode?: boolean;
  onCandidateContentChange?: (value: string) => void;
  onApply: () => void;
  onSecondaryAction?: () => void;
  onClose: () => void;
}

export function CandidatePreviewDialog(p: CandidatePreviewDialogProps) {
  return (
    <Dialog open={p.open} onOpenChange={(open) => !open && p.onClose()}>
      <DialogContent className={p.comparisonMode ? 'kv-candidate-dialog kv-candidate-dialog--compare' : 'kv-candidate-dialog'}>
        <DialogHeader>
          <DialogTitle>{p.title}</DialogTitle>
          <DialogDescription>{p.description ?? ''}</DialogDescription>
        </DialogHeader>
        {p.comparisonMode ? (
          <ContentComparison
            originalContent={p.sourceContent}
            modifiedContent={p.candidateContent}
            onModifiedContentChange={p.onCandidateContentChange}
            editable={!!p.onCandidateContentChange}
            originalLabel={p.sourceLabel}
            modifiedLabel={p.candidateLabel}
          />
        ) : (
          <div className="kv-candidate-boxes">
            <label className="kv-candidate-box">
              <span>{p.sourceLabel}</span>
              <textarea readOnly value={p.sourceContent} />
            </label>
            <label className="kv-candidate-box">
              <span>{p.candidateLabel}</span>
              <textarea readOnly={!p.onCandidateContentChange} value={p.candidateContent} onChange={(e) => p.onCandidateContentChange?.(e.target.value)} />
            </label>
          </div>
        )}
        <DialogFooter>
          <button type="button" className={buttonClassName('outline', 'sm')} onClick={p.onClose}>
            取消
          </button>
          {p.secondaryActionLabel && p.onSecondaryAction && (
            <button type="button" className={buttonClassName('outline', 'sm')} disabled={p.secondaryActionDisabled} onClick={p.onSecondaryAction}>
              {p.secondaryActionLabel}
            </button>
          )}
          <button type="button" className={buttonClassName('default', 'sm')} disabled={p.applyDisabled} onClick={p.onApply}>
            {p.applyLabel}
          </button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
