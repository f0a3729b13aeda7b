#pragma once
// Starting the engine thread `velto-rtc` and stopping it at exit.

#include <chrono>
#include <functional>
#include <optional>
#include <utility>

#include "base/thread.hpp"
#include "rtc/engine/commands.hpp"
#include "rtc/engine/services.hpp"

namespace velto::rtc::engine {

// How long dropping the handle may take, Shutdown send included.
inline constexpr std::chrono::seconds kShutdownWait{2};

// Kept by the program's start-up until the end. Dropping it sends Shutdown
// and waits for the engine thread, for at most kShutdownWait in all, then
// returns whether or not the thread has ended (the process then ends it).
class EngineHandle {
 public:
  EngineHandle(CommandSender commands, base::JoinHandle thread, std::chrono::nanoseconds wait = kShutdownWait)
      : commands_(std::move(commands)), thread_(std::move(thread)), wait_(wait) {}
  EngineHandle(EngineHandle&& other) noexcept
      : commands_(std::exchange(other.commands_, std::nullopt)),
        thread_(std::exchange(other.thread_, std::nullopt)),
        wait_(other.wait_) {}
  EngineHandle& operator=(EngineHandle&&) = delete;
  ~EngineHandle();

 private:
  std::optional<CommandSender> commands_;
  std::optional<base::JoinHandle> thread_;
  std::chrono::nanoseconds wait_;
};

struct SpawnedEngine {
  EngineHandle handle;
  CommandSender commands;  // the window's
  EventReceiver events;    // the window's
};

// Creates both channels (512 each) and starts `velto-rtc` with the engine
// built from `services`. A thread that cannot be started is a fatal error.
SpawnedEngine spawn_engine(EngineServices services);

// The same with another body for the thread (tests).
using EngineBody = std::move_only_function<void(CommandReceiver, EventSender)>;
SpawnedEngine spawn_engine_thread(EngineBody body, std::chrono::nanoseconds wait = kShutdownWait);

// The body of `velto-rtc`: a single-threaded runtime with a pool for
// blocking work (threads "velto-rtc-pool"), driving Engine::run until it
// completes. A runtime that cannot be built, or an exception out of the run
// loop or one of the runtime's handlers, ends the thread with an error line;
// the program goes on without an engine.
void engine_thread_main(CommandReceiver commands, EventSender events, EngineServices services);

// The body of the drop's joiner thread: joins the engine thread, then signals.
void join_engine_thread(base::JoinHandle thread, base::Sender<std::monostate> done);

}  // namespace velto::rtc::engine
