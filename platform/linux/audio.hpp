#pragma once
// The Linux answers to the sound-capture services:
// - loopback capture from PulseAudio: the render endpoints are the server's
//   sinks, the default endpoint its default sink (for every role), a
//   loopback client records the sink's monitor source, and the audio
//   sessions are the sink inputs with the process id their client gives
//   (application.process.id);
// - process loopback that leaves a process tree out records each playback
//   stream of the default sink on its own and mixes those of the programs
//   outside the tree (platform/linux/pulse_process_loopback.hpp); a server
//   that cannot record one stream at a time refuses the activation, and the
//   program falls back to the default device;
// - process snapshots from /proc, named by the base name of each process's
//   executable (the kernel's short name is cut at 15 bytes; it stands in
//   only where the executable cannot be read).

#include <filesystem>
#include <memory>

#include "platform/loopback_audio.hpp"
#include "platform/process_snapshot.hpp"

namespace velto::platform::linux_backend {

std::shared_ptr<ProcessSnapshots> make_proc_snapshots(std::filesystem::path proc_root = "/proc");

// Whether the process-loopback device exists. Absent, its activation is
// refused as on a Windows build without it (for the tests and benchmarks
// of the whole-output road).
enum class ProcessLoopback { Available, Absent };

// Talks to the server PulseAudio's own rules find (PULSE_SERVER, the
// user's runtime folder); never starts one. `processes` tells the process
// trees apart.
std::shared_ptr<LoopbackAudio> make_pulse_loopback_audio(std::shared_ptr<ProcessSnapshots> processes,
                                                         ProcessLoopback process_loopback);
// With the system's process snapshots and process loopback.
std::shared_ptr<LoopbackAudio> make_pulse_loopback_audio();

}  // namespace velto::platform::linux_backend
