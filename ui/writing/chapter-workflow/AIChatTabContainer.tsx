// The full-size AI area: the writing chat in its dialog tab and the checks of the latest chapter
// reply in the review tab. The review tab comes forward when a review starts; the dialog tab is
// locked while deviations wait for the writer's decision. Going back to the dialog keeps the
// review, so its tab can bring it back until the writer discards it or a new reply replaces it.
import { t } from '../../lib/i18n';
import { ChatPanel } from '../chat/ChatPanel';
import { DraftReviewTab } from './DraftReviewTab';
import { useDraftReviewStore } from './draft-review-store';
import './draft-review.css';

export function AIChatTabContainer() {
  const active = useDraftReviewStore((s) => s.active);
  const locked = useDraftReviewStore((s) => s.dialogTabLocked);
  const viewingDialog = useDraftReviewStore((s) => s.viewingDialog);
  const stage = useDraftReviewStore((s) => s.phase.stage);
  const pulsing = stage === 'reviewing' || stage === 'repairing';
  const reviewing = active && !viewingDialog;
  return (
    <div className="kv-ai-tabs">
      <div className="kv-ai-tabs-bar" role="tablist">
        <button type="button" role="tab" aria-selected={!reviewing} disabled={locked} onClick={() => useDraftReviewStore.getState().showDialog()}>
          {t('novel.draftReview.dialogTab')}
        </button>
        <button type="button" role="tab" aria-selected={reviewing} disabled={!active} onClick={() => useDraftReviewStore.getState().showReview()}>
          {t('novel.draftReview.reviewTab')}
          {pulsing && <span className="kv-ai-tabs-dot" aria-hidden="true" />}
        </button>
      </div>
      <div className="kv-ai-tabs-body" role="tabpanel">
        {reviewing ? <DraftReviewTab /> : <ChatPanel />}
      </div>
    </div>
  );
}
