// Close requests of the window "main": offered to the page first, then the exit confirmation;
// after OK the settings are flushed and the window destroyed, which ends the program.
#include "runtime/runtime.hpp"
#include "shell/desktop/desktop.hpp"

namespace kavi::desktop {

namespace {

using Action = shell::CloseCoordinator::Action;

// How long a page may take to say whether it handles the close itself before the user is asked
// directly (a page that hangs must not keep the window from closing).
constexpr guint kPageAnswerMs = 3000;

void act(Host& h, Action a);

void destroy_after_flush(Host& h) {
  // The flush may touch the disk: it runs on a worker, and the window goes once it is done.
  runtime::instance().spawn([&h] {
    persist_settings_on_exit();
    runtime::instance().post_ui([&h] {
      if (h.window) gtk_widget_destroy(GTK_WIDGET(h.window));
    });
  });
}

void offer_to_page(Host& h) {
  std::uint64_t offer = h.close.current_offer();
  deliver_event(h, "kavi://close-requested", "null",
                [&h, offer](bool taken) { act(h, h.close.on_page_answer(offer, taken)); });
  struct Timeout {
    Host* h;
    std::uint64_t offer;
  };
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, kPageAnswerMs,
      [](gpointer d) -> gboolean {
        auto* t = static_cast<Timeout*>(d);
        act(*t->h, t->h->close.on_page_timeout(t->offer));
        return G_SOURCE_REMOVE;
      },
      new Timeout{&h, offer}, [](gpointer d) { delete static_cast<Timeout*>(d); });
}

void act(Host& h, Action a) {
  switch (a) {
    case Action::None:
      return;
    case Action::OfferToPage:
      offer_to_page(h);
      return;
    case Action::ShowDialog:
      if (!show_exit_dialog(h, [&h](bool confirmed) { act(h, h.close.on_dialog_answer(confirmed)); }))
        act(h, h.close.on_dialog_failed());
      return;
    case Action::PresentDialog:
      present_exit_dialog();
      return;
    case Action::Destroy:
      destroy_after_flush(h);
      return;
  }
}

}  // namespace

void request_close(Host& h, shell::CloseCoordinator::Source src) { act(h, h.close.on_close_request(src)); }

}  // namespace kavi::desktop
