#include "runtime/runtime.hpp"

#include <algorithm>

#include <boost/asio/post.hpp>

namespace kavi::runtime {

Runtime::Runtime(std::size_t workers, std::size_t blocking)
    : workers_(workers), blocking_(blocking) {}

Runtime::~Runtime() {
  workers_.join();
  blocking_.join();
}

void Runtime::spawn(Task t) { boost::asio::post(workers_, std::move(t)); }

void Runtime::spawn_blocking(Task t) { boost::asio::post(blocking_, std::move(t)); }

void Runtime::post_ui(Task t) {
  UiPoster poster;
  {
    std::lock_guard lk(poster_mu_);
    poster = poster_;
  }
  if (poster) return poster(std::move(t));
  // Without a window the "thread" is a lock: inline commands still run one at a time, in
  // arrival order, without a hop to another thread and back.
  std::lock_guard lk(ui_mu_);
  t();
}

void Runtime::set_ui_poster(UiPoster poster) {
  std::lock_guard lk(poster_mu_);
  poster_ = std::move(poster);
}

Runtime& instance() {
  // Leaked on purpose: tasks may still be running while static destructors run at exit.
  static Runtime* rt = [] {
    std::size_t n = std::max<std::size_t>(4, std::thread::hardware_concurrency());
    return new Runtime(n, 64);
  }();
  return *rt;
}

}  // namespace kavi::runtime
