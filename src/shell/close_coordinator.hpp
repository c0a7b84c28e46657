// Decides what a close request of the window leads to, so that one close attempt asks the user
// once, the page gets to save first, and the window can always be closed.
//
// A close from the window manager is first offered to the page. A page that handles close
// requests does its own checks and saves and then asks to close itself; only that request (or an
// offer the page did not take, or could not answer in time) shows the exit dialog. While the
// dialog is open, further requests bring it forward instead of opening another.
#pragma once

#include <cstdint>

namespace kavi::shell {

class CloseCoordinator {
 public:
  enum class Source { WindowManager, Page };
  enum class Action {
    None,
    OfferToPage,    // deliver the close request to the page and report its answer
    ShowDialog,     // open the exit dialog
    PresentDialog,  // the dialog is already open: bring it forward
    Destroy,        // flush the settings and destroy the window
  };

  Action on_close_request(Source src);
  // The page's answer to an offer: whether it took the request over. `offer` is the number the
  // offer was made under; answers to older offers are ignored.
  Action on_page_answer(std::uint64_t offer, bool taken);
  // The page did not answer within the time allowed.
  Action on_page_timeout(std::uint64_t offer) { return on_page_answer(offer, false); }
  Action on_dialog_answer(bool confirmed);
  // The dialog could not be shown: the user asked to close, so the window goes.
  Action on_dialog_failed();

  std::uint64_t current_offer() const { return offer_; }
  bool dialog_open() const { return state_ == State::Dialog; }
  bool closing() const { return state_ == State::Closing; }

 private:
  enum class State { Idle, Offered, Dialog, Closing };
  State state_ = State::Idle;
  std::uint64_t offer_ = 0;
};

}  // namespace kavi::shell
