#pragma once
// Coroutines waiting on a condition guarded by a mutex, woken from any thread.
// The building block of the channel and the latest-value cell.
//
// A wait never carries a value: it only says "look again". So a cancelled
// wait loses nothing, and every waiter re-checks its condition under the lock.
//
// A parked wait is known to its executor's execution context, like Asio's own
// operations: when the context shuts down, the waiting handler is destroyed
// with it. A coroutine parked on a channel that it keeps alive itself would
// otherwise keep its own frame alive for ever.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/system/error_code.hpp>

namespace velto::base::detail {

// One parked wait. Its completion runs at most once: on a wake, on a
// cancellation or never, when the context shut down first.
class WaitNode {
 public:
  using Completion = std::move_only_function<void(boost::system::error_code)>;
  explicit WaitNode(Completion c) : complete_(std::move(c)) {}

  void complete(boost::system::error_code ec) {
    if (auto c = take()) c(ec);
  }
  Completion take() {
    std::lock_guard lock(mutex_);
    return std::exchange(complete_, nullptr);
  }

 private:
  std::mutex mutex_;
  Completion complete_;
};

// The parked waits of one execution context, destroyed when it shuts down.
class ParkedWaits final : public boost::asio::execution_context::service {
 public:
  using key_type = ParkedWaits;
  inline static boost::asio::execution_context::id id;

  explicit ParkedWaits(boost::asio::execution_context& context) : service(context) {}

  void add(const std::shared_ptr<WaitNode>& node) {
    std::lock_guard lock(mutex_);
    if (nodes_.size() >= prune_at_) {
      std::erase_if(nodes_, [](const std::weak_ptr<WaitNode>& n) { return n.expired(); });
      prune_at_ = std::max<std::size_t>(64, nodes_.size() * 2);
    }
    nodes_.push_back(node);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<WaitNode>> nodes;
    {
      std::lock_guard lock(mutex_);
      nodes.swap(nodes_);
    }
    // Destroying a handler may destroy a coroutine frame, whose locals may
    // park or wake others: no lock is held meanwhile.
    for (auto& weak : nodes) {
      if (auto node = weak.lock()) {
        auto completion = node->take();
      }
    }
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<WaitNode>> nodes_;
  std::size_t prune_at_ = 64;
};

class WaitList {
 public:
  using Completion = std::move_only_function<void(boost::system::error_code)>;

  // Waits until `ready()` holds (checked under `mutex`, at once and after each
  // wake). Completes with success, or with operation_aborted when the
  // operation's cancellation slot fires first. The completion always runs on
  // the handler's associated executor, never inside the caller's stack.
  // `owner` keeps the mutex and this list alive while a cancellation handler
  // may still run.
  template <typename Ready, typename Token>
  auto async_wait(std::shared_ptr<void> owner, std::mutex& mutex, Ready ready, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this, owner = std::move(owner), &mutex, ready = std::move(ready)](auto handler) mutable {
          auto ex = boost::asio::get_associated_executor(handler, boost::asio::system_executor());
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          auto work = boost::asio::make_work_guard(ex);
          // Runs on the handler's executor: the slot is cleared there, since
          // slots may only be touched by the thread that emits on them.
          Completion complete = [handler = std::move(handler), work = std::move(work),
                                 slot](boost::system::error_code ec) mutable {
            auto ex = work.get_executor();
            boost::asio::post(ex, [handler = std::move(handler), slot, ec, work = std::move(work)]() mutable {
              slot.clear();
              std::move(handler)(ec);
            });
          };
          std::unique_lock lock(mutex);
          if (ready()) {
            lock.unlock();
            complete({});
            return;
          }
          auto node = std::make_shared<Node>(std::move(complete));
          boost::asio::use_service<ParkedWaits>(boost::asio::query(ex, boost::asio::execution::context)).add(node);
          if (slot.is_connected()) {
            slot.assign([this, owner, &mutex, weak = std::weak_ptr<Node>(node)](boost::asio::cancellation_type) {
              auto node = weak.lock();
              if (!node) return;
              std::unique_lock lock(mutex);
              if (!remove(node)) return;  // already woken: the wake delivers
              lock.unlock();
              node->complete(boost::asio::error::operation_aborted);
            });
          }
          waiters_.push_back(std::move(node));
        },
        token);
  }

  // Wakes every waiter. Call with the mutex held: the completions only post.
  void wake_all() {
    auto woken = std::move(waiters_);
    waiters_.clear();
    for (auto& node : woken) node->complete({});
  }

  bool empty() const { return waiters_.empty(); }

 private:
  using Node = WaitNode;

  bool remove(const std::shared_ptr<Node>& node) {
    for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
      if (*it == node) {
        waiters_.erase(it);
        return true;
      }
    }
    return false;
  }

  std::deque<std::shared_ptr<Node>> waiters_;
};

}  // namespace velto::base::detail
