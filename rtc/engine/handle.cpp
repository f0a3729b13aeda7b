#include "rtc/engine/handle.hpp"

#include <cstdlib>
#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/blocking_pool.hpp"
#include "base/log.hpp"
#include "base/thread.hpp"
#include "rtc/engine/engine.hpp"

namespace velto::rtc::engine {

namespace {

[[noreturn]] void fatal(std::string_view what) {
  base::log::error(kEngineTarget, "{}", what);
  std::abort();
}

}  // namespace

EngineHandle::~EngineHandle() {
  if (!commands_) return;  // moved from
  // One deadline for the whole drop: a full command channel must not hold
  // the exit longer than the wait for the thread.
  const auto deadline = std::chrono::steady_clock::now() + wait_;
  (void)commands_->send_until(EngineCommand::Shutdown{}, deadline);
  commands_.reset();

  auto thread = std::move(thread_);
  thread_.reset();
  if (!thread) return;
  auto [done_tx, done_rx] = base::make_channel<std::monostate>(1);
  auto joiner = base::spawn_thread("velto-join", [thread = std::move(*thread), done = std::move(done_tx)]() mutable {
    join_engine_thread(std::move(thread), std::move(done));
  });
  if (!joiner) {
    // The engine thread went with the lambda, let go: the process ends
    // without waiting for its hang-up rather than aborting.
    base::log::error(kEngineTarget, "spawn engine joiner: {}", joiner.error());
    return;
  }
  joiner->detach();
  (void)done_rx.recv_until(deadline);
}

void join_engine_thread(base::JoinHandle thread, base::Sender<std::monostate> done) {
  thread.join();
  (void)done.try_send(std::monostate{});
}

SpawnedEngine spawn_engine_thread(EngineBody body, std::chrono::nanoseconds wait) {
  auto [command_tx, command_rx] = base::make_channel<EngineCommand>(kCommandCapacity);
  auto [event_tx, event_rx] = base::make_channel<EngineEvent>(kEventCapacity);
  auto thread = base::spawn_thread(
      "velto-rtc", [body = std::move(body), commands = std::move(command_rx), events = std::move(event_tx)]() mutable {
        body(std::move(commands), std::move(events));
      });
  if (!thread) fatal(fmt::format("spawn rtc thread: {}", thread.error()));
  CommandSender handle_commands = command_tx;
  return SpawnedEngine{.handle = EngineHandle(std::move(handle_commands), base::JoinHandle(std::move(*thread)), wait),
                       .commands = std::move(command_tx),
                       .events = std::move(event_rx)};
}

SpawnedEngine spawn_engine(EngineServices services) {
  return spawn_engine_thread([services = std::move(services)](CommandReceiver commands, EventSender events) mutable {
    engine_thread_main(std::move(commands), std::move(events), std::move(services));
  });
}

void engine_thread_main(CommandReceiver commands, EventSender events, EngineServices services) {
  std::optional<boost::asio::io_context> io;
  try {
    io.emplace(1);
  } catch (const std::exception& e) {
    // The receiver goes with this frame: commands fail to send from now on
    // and the exit's wait returns at once.
    base::log::error(kEngineTarget, "engine runtime: {}", e.what());
    return;
  }
  auto pool = base::BlockingPool::start("velto-rtc-pool", services.blocking_threads);
  if (!pool) {
    base::log::error(kEngineTarget, "engine runtime: {}", pool.error());
    return;
  }
  std::exception_ptr failure;
  {
    Engine engine(std::move(services), io->get_executor(), (*pool)->get_executor(), std::move(events));
    boost::asio::co_spawn(*io, engine.run(std::move(commands)), [&](std::exception_ptr e) {
      failure = e;
      io->stop();
    });
    // A handler that throws ends the engine as a failed run loop does: torn
    // down in order below, then reported.
    try {
      io->run();
    } catch (...) {
      failure = std::current_exception();
    }
  }
  // Tasks still on the runtime are dropped with it, after the engine and the
  // sockets it holds; blocking work still running on the pool is waited for.
  io.reset();
  (*pool)->join();
  if (failure) base::report_thread_exception(base::exception_text(failure));
}

}  // namespace velto::rtc::engine
