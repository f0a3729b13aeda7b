#pragma once
// The one way engine code sends an event to the window.

#include <cstdint>

#include "base/log.hpp"
#include "rtc/engine/commands.hpp"

namespace velto::rtc::engine {

// Droppable events that could not be queued, in the whole process.
base::log::DropCounter& dropped_events();

// Starting, Joined, Error and Ended wait for room in the channel (blocking
// the engine thread) and are discarded silently when the window has gone.
// Every other kind is tried once: a full channel or a gone window drops it
// and counts it in `drops`; a full channel also logs a warning on the 1st,
// 129th, 257th ... drop. Never fails towards the caller. The texts of Log
// and Error, which the window logs, are cut as outside text is in a log line.
void emit(EventSender& events, EngineEvent event, base::log::DropCounter& drops = dropped_events());

}  // namespace velto::rtc::engine
