#pragma once
// The Linux answers to the sound-capture services:
// - loopback capture from PulseAudio: the render endpoints are the server's
//   sinks, the default endpoint its default sink (for every role), a
//   loopback client records the sink's monitor source, and the audio
//   sessions are the sink inputs with the process id their client gives
//   (application.process.id);
// - the process-loopback virtual device does not exist: its activation
//   fails as on a Windows build without it, and the program falls back to
//   the default device;
// - process snapshots from /proc, named by the base name of each process's
//   executable (the kernel's short name is cut at 15 bytes; it stands in
//   only where the executable cannot be read).

#include <filesystem>
#include <memory>

#include "platform/loopback_audio.hpp"
#include "platform/process_snapshot.hpp"

namespace velto::platform::linux_backend {

// Talks to the server PulseAudio's own rules find (PULSE_SERVER, the
// user's runtime folder); never starts one.
std::shared_ptr<LoopbackAudio> make_pulse_loopback_audio();

std::shared_ptr<ProcessSnapshots> make_proc_snapshots(std::filesystem::path proc_root = "/proc");

}  // namespace velto::platform::linux_backend
