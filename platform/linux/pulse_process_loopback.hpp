#pragma once
// Process loopback on PulseAudio (and PipeWire's PulseAudio server), in
// the mode that leaves a process tree out: every playback stream of the
// default sink as it was at the activation (a sink input; the whole-output
// road binds to its sink just so) is recorded on its own, from the sink's
// monitor with the stream named as the one to record, and the streams of
// the programs that are not left out are mixed into the client's packets.
//
// - A stream belongs to the tree when the process its properties name
//   (application.process.id) is the excluded one or has it among its
//   ancestors (parent ids from a process snapshot). A stream whose process
//   cannot be told is heard: better heard than lost.
// - The streams are followed as they come, go or move (the server's
//   subscription events). Each is told once, when it is first seen, on a
//   thread of the client's (a process snapshot may take a while); until
//   then it is recorded but kept out of the mix.
// - When nothing plays, the client delivers silent packets at the real
//   rate, as the system's process loopback does.
// - Everything runs on the thread that uses the client, inside its calls
//   and event waits, under the connection's mutex (platform/linux/pulse_connection.hpp).

#include <cstdint>
#include <expected>
#include <memory>

#include "platform/loopback_audio.hpp"
#include "platform/process_snapshot.hpp"

namespace velto::platform::linux_backend {

// An audio client for the loopback of everything but the tree of
// `excluded`, to be initialised with a 16-bit PCM format (event driven, as
// the system's). Fails with the reason when the server cannot be reached
// or cannot record one stream at a time, or has no default sink.
std::expected<std::unique_ptr<AudioClient>, WinError> open_process_loopback(
    std::uint32_t excluded, std::shared_ptr<ProcessSnapshots> processes);

}  // namespace velto::platform::linux_backend
