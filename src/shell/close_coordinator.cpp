/*
 * A state machine that only names the next action; the caller carries it out and reports the
 * outcome back. Closing is final, while an offer the page takes or a dialog the user declines
 * returns to Idle.
 */
#include "shell/close_coordinator.hpp"

namespace kavi::shell {

using Action = CloseCoordinator::Action;

Action CloseCoordinator::on_close_request(Source src) {
  switch (state_) {
    case State::Closing:
      return Action::None;
    case State::Dialog:
      return Action::PresentDialog;
    case State::Idle:
    case State::Offered:
      break;
  }
  if (src == Source::Page) {
    state_ = State::Dialog;
    return Action::ShowDialog;
  }
  state_ = State::Offered;
  // A repeated request while offer 1 is pending makes offer 2, so a late answer or timeout for 1
  // no longer matches.
  ++offer_;
  return Action::OfferToPage;
}

Action CloseCoordinator::on_page_answer(std::uint64_t offer, bool taken) {
  if (state_ != State::Offered || offer != offer_) return Action::None;
  if (taken) {
    // The page asks to close again once it has saved (or drops the request when the user stays).
    state_ = State::Idle;
    return Action::None;
  }
  state_ = State::Dialog;
  return Action::ShowDialog;
}

Action CloseCoordinator::on_dialog_answer(bool confirmed) {
  if (state_ != State::Dialog) return Action::None;
  if (!confirmed) {
    state_ = State::Idle;
    return Action::None;
  }
  state_ = State::Closing;
  return Action::Destroy;
}

Action CloseCoordinator::on_dialog_failed() {
  if (state_ != State::Dialog) return Action::None;
  state_ = State::Closing;
  return Action::Destroy;
}

}  // namespace kavi::shell
