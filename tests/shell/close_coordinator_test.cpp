/*
 * Walks the close coordinator through its states without a window or a page: each call reports an
 * event, and the returned action says what the shell should do next. A close from the window
 * manager is first offered to the page, while one from the page goes straight to the dialog.
 * Answers and time-outs carry the number of the offer they belong to, so late ones can be told
 * apart. Once the dialog is confirmed or fails, the coordinator is closing and further requests
 * give None.
 */
#include <gtest/gtest.h>

#include "shell/close_coordinator.hpp"

namespace {

using kavi::shell::CloseCoordinator;
using A = CloseCoordinator::Action;
using S = CloseCoordinator::Source;

TEST(CloseCoordinator, OneCloseAttemptWithThePageSavingShowsOneDialog) {
  CloseCoordinator c;
  EXPECT_EQ(c.on_close_request(S::WindowManager), A::OfferToPage);
  // true means the page has taken the request over. Nothing is shown until it asks again itself.
  EXPECT_EQ(c.on_page_answer(c.current_offer(), true), A::None);
  // The page has saved and asks again: now the user is asked, once.
  EXPECT_EQ(c.on_close_request(S::Page), A::ShowDialog);
  // With the dialog already open, a request from either side brings that one forward instead of
  // opening a second.
  EXPECT_EQ(c.on_close_request(S::Page), A::PresentDialog);
  EXPECT_EQ(c.on_close_request(S::WindowManager), A::PresentDialog);
  EXPECT_EQ(c.on_dialog_answer(true), A::Destroy);
  EXPECT_TRUE(c.closing());
  EXPECT_EQ(c.on_close_request(S::WindowManager), A::None);
  EXPECT_EQ(c.on_close_request(S::Page), A::None);
}

TEST(CloseCoordinator, PageThatDoesNotTakeTheRequestOrDoesNotAnswerStillGetsTheDialog) {
  CloseCoordinator c;
  EXPECT_EQ(c.on_close_request(S::WindowManager), A::OfferToPage);
  EXPECT_EQ(c.on_page_answer(c.current_offer(), false), A::ShowDialog);

  CloseCoordinator hung;
  EXPECT_EQ(hung.on_close_request(S::WindowManager), A::OfferToPage);
  // A time-out counts as the page declining, so a hung page cannot keep the window open.
  EXPECT_EQ(hung.on_page_timeout(hung.current_offer()), A::ShowDialog);
  // The answer arriving after the time-out changes nothing.
  EXPECT_EQ(hung.on_page_answer(hung.current_offer(), true), A::None);
  EXPECT_TRUE(hung.dialog_open());
}

TEST(CloseCoordinator, StaleOfferAnswersAreIgnored) {
  CloseCoordinator c;
  c.on_close_request(S::WindowManager);
  auto first = c.current_offer();
  // A second request while the first offer is pending makes a new offer, and the number held in
  // `first` goes stale.
  EXPECT_EQ(c.on_close_request(S::WindowManager), A::OfferToPage);
  // Were this time-out accepted, the dialog would open while the page still had time to answer the
  // newer offer.
  EXPECT_EQ(c.on_page_timeout(first), A::None);
  EXPECT_FALSE(c.dialog_open());
  EXPECT_EQ(c.on_page_answer(c.current_offer(), false), A::ShowDialog);
}

TEST(CloseCoordinator, CancellingKeepsTheWindowAndTheNextAttemptAsksAgain) {
  CloseCoordinator c;
  EXPECT_EQ(c.on_close_request(S::Page), A::ShowDialog);
  EXPECT_EQ(c.on_dialog_answer(false), A::None);
  EXPECT_FALSE(c.dialog_open());
  EXPECT_FALSE(c.closing());
  // Cancelling goes back to the start: the page gets its offer again, not the dialog directly.
  EXPECT_EQ(c.on_close_request(S::WindowManager), A::OfferToPage);
  // A page that refuses to leave (unsaved settings) never asks again: nothing is shown.
  EXPECT_EQ(c.on_page_answer(c.current_offer(), true), A::None);
  EXPECT_FALSE(c.dialog_open());
}

TEST(CloseCoordinator, DialogThatCannotBeShownStillLetsTheWindowClose) {
  CloseCoordinator c;
  EXPECT_EQ(c.on_close_request(S::Page), A::ShowDialog);
  EXPECT_EQ(c.on_dialog_failed(), A::Destroy);
  EXPECT_TRUE(c.closing());
  // Answers for a dialog that is not open do nothing.
  CloseCoordinator idle;
  EXPECT_EQ(idle.on_dialog_answer(true), A::None);
  EXPECT_EQ(idle.on_dialog_failed(), A::None);
}

}  // namespace
