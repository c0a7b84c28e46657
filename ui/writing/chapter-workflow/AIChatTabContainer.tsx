// The full-size AI area: the writing chat in its dialog tab and the memory check of the latest
// chapter reply in the review tab. The review tab comes forward while a review is active; the
// dialog tab is locked while deviations wait for the writer's decision.
import { t } from '../../lib/i18n';
import { ChatPanel } from '../chat/ChatPanel';
import { DraftReviewTab } from './DraftReviewTab';
import { useDraftReviewStore } from './draft-review-store';
import './draft-review.css';

export function AIChatTabContainer() {
  const active = useDraftReviewStore((s) => s.active);
  const locked = useDraftReviewStore((s) => s.dialogTabLocked);
  const stage = useDraftReviewStore((s) => s.phase.stage);
  const pulsing = stage === 'reviewing' || stage === 'repairing';
  return (
    <div className="kv-ai-tabs">
      <div className="kv-ai-tabs-bar" role="tablist">
        <button type="button" role="tab" aria-selected={!active} disabled={locked} onClick={() => useDraftReviewStore.getState().reset()}>
          {t('novel.draftReview.dialogTab')}
        </button>
        <button type="button" role="tab" aria-selected={active} disabled={!active}>
          {t('novel.draftReview.reviewTab')}
          {pulsing && <span className="kv-ai-tabs-dot" aria-hidden="true" />}
        </button>
      </div>
      <div className="kv-ai-tabs-body" role="tabpanel">
        {active ? <DraftReviewTab /> : <ChatPanel />}
      </div>
    </div>
  );
}
