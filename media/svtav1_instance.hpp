#pragma once
// One instance of the SVT-AV1 library, configured once for real-time
// streaming (constant bit rate, low-delay prediction, no look-ahead, a fixed
// key-frame interval) and fed whole 8-bit I420 pictures.
//
// What version 1.4.1 does and this class works around:
// - a packet comes out only once the next picture is in, so a blocking
//   retrieval after the newest picture never returns: packets are polled;
// - a stream that ends before its first picture never finishes, and its
//   deinit never returns: such an instance gets one blank picture before
//   its end of stream;
// - its presets above 10 leave blocks of a moving picture unrefreshed: the
//   instance runs at 10.
//
// An instance belongs to one thread at a time. Creating and releasing
// instances is serialised process-wide; sending and polling are not.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "media/svtav1_library.hpp"

namespace velto::media {

// The encoder settings after clamping: width and height even and at least
// 64, fps at least 1, bitrate (kbit/s) at least 100, gop at least 1.
struct SvtAv1Settings {
  std::uint32_t width = 64;
  std::uint32_t height = 64;
  std::uint32_t fps = 1;
  std::uint32_t bitrate = 100;
  std::uint32_t gop = 1;
  friend bool operator==(const SvtAv1Settings&, const SvtAv1Settings&) = default;
};

SvtAv1Settings clamp_svtav1_settings(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                     std::uint32_t bitrate, std::uint32_t gop);
// Bytes of one I420 picture of the clamped size: w·h·3/2.
std::size_t svtav1_picture_size(const SvtAv1Settings& settings);

// What an instance needs from around it. Tests put a fake library and a
// manual clock here.
struct SvtAv1Context {
  const SvtAv1Api* api = nullptr;  // null: the library is not available
  const base::Clock* clock = nullptr;
  base::Sleeper* sleeper = nullptr;
  unsigned processors = 0;  // logical processors; 0 when the system reports none
  // Start the encoder's ready instance in the encoding thread itself instead
  // of a helper thread (for tests that follow every step).
  bool standby_in_caller = false;
};

// The process-wide library, the real clock and the processor count.
SvtAv1Context default_svtav1_context();

// One encoded temporal unit.
struct SvtAv1Packet {
  base::Bytes data;
  bool key = false;
  friend bool operator==(const SvtAv1Packet&, const SvtAv1Packet&) = default;
};

// A key packet with the stream's sequence header put in when it has none:
// after an empty temporal delimiter that opens the packet, else in front.
// Returns the payload unchanged when it already has one or `header` is empty.
std::vector<std::uint8_t> splice_sequence_header(std::span<const std::uint8_t> payload,
                                                 std::span<const std::uint8_t> header);

// "svt_av1_enc_parse_parameter({}={}) failed: 0x{}" and the other error texts
// write a library code as eight lower-case hexadecimal digits.
std::string svtav1_code(EbErrorType code);

class SvtAv1Instance {
 public:
  // How long the end of a stream is waited for at release.
  static constexpr std::chrono::milliseconds drain_limit{200};

  // A ready instance, or the error text of the step that failed (the
  // handle is freed again first).
  static std::expected<std::unique_ptr<SvtAv1Instance>, std::string> create(const SvtAv1Context& context,
                                                                            const SvtAv1Settings& settings);
  // Ends the stream, drains it for at most 200 ms, and frees the instance.
  ~SvtAv1Instance();
  SvtAv1Instance(const SvtAv1Instance&) = delete;
  SvtAv1Instance& operator=(const SvtAv1Instance&) = delete;

  const SvtAv1Settings& settings() const { return settings_; }
  // The sequence header the library gave after its start; empty if none.
  std::span<const std::uint8_t> stream_header() const { return stream_header_; }
  std::uint64_t submitted() const { return submitted_; }
  // Pictures submitted whose packet has not come out yet.
  std::uint32_t outstanding() const { return outstanding_; }

  // Hands one picture (at least the picture size; only that much is
  // described to the library) to the library, which is done with it when
  // the call returns. The library picks the picture type.
  std::expected<void, std::string> send(std::span<const std::uint8_t> picture);
  // The next packet the library has ready; never waits. Key packets carry
  // the sequence header.
  std::expected<std::optional<SvtAv1Packet>, std::string> poll();
  // Ends the stream and collects the packets of the pictures still inside,
  // waiting at most `limit` for the end. Release then only frees.
  std::vector<SvtAv1Packet> finish(std::chrono::nanoseconds limit);

 private:
  SvtAv1Instance(const SvtAv1Context& context, const SvtAv1Settings& settings)
      : context_(context), settings_(settings) {}
  // Submits the end of stream (a blank picture first when there was none).
  bool end_stream();
  // Collects until the end-of-stream packet or `deadline`.
  void drain(std::chrono::steady_clock::time_point deadline, std::vector<SvtAv1Packet>* keep);
  SvtAv1Packet to_packet(const EbBufferHeaderType& packet) const;

  SvtAv1Context context_;
  SvtAv1Settings settings_;
  EbComponentType* handle_ = nullptr;
  std::vector<std::uint8_t> stream_header_;
  std::uint64_t submitted_ = 0;
  std::uint32_t outstanding_ = 0;
  bool initialized_ = false;
  bool ended_ = false;  // end of stream submitted
};

// Held for the whole of every instance's creation and release.
std::mutex& svt_lifecycle_mutex();

}  // namespace velto::media
