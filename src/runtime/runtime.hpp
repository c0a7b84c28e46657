// The asynchronous runtime every command body runs on: a worker pool for tasks, a separate
// pool for blocking work (so slow file or document work never starves the workers), and the
// user-interface thread where inline commands run one at a time.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/thread_pool.hpp>

namespace kavi::runtime {

class Runtime {
 public:
  using Task = std::function<void()>;
  using UiPoster = std::function<void(Task)>;

  Runtime(std::size_t workers, std::size_t blocking);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // A new task on the worker pool. Nothing cancels it once started.
  void spawn(Task t);
  // A work item on the blocking pool.
  void spawn_blocking(Task t);
  // Runs `t` on the user-interface thread: through the desktop's event loop once one is
  // installed, otherwise at once on the caller's thread, one such task at a time.
  void post_ui(Task t);
  // The desktop host hands the user-interface thread over to its own event loop.
  void set_ui_poster(UiPoster poster);

  boost::asio::thread_pool& workers() { return workers_; }
  boost::asio::thread_pool& blocking() { return blocking_; }

 private:
  boost::asio::thread_pool workers_;
  boost::asio::thread_pool blocking_;
  std::recursive_mutex ui_mu_;
  std::mutex poster_mu_;
  UiPoster poster_;
};

// The process-wide runtime, created on first use.
Runtime& instance();

}  // namespace kavi::runtime
