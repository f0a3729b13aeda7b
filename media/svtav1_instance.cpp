/*
 * Wraps one SVT-AV1 library handle from configuration to release. create fills a zeroed
 * configuration block with required parameters, where any refusal frees the handle and fails. It
 * then tries version-dependent optional parameters, whose refusal is ignored, applies and starts
 * the configuration, and keeps the stream's sequence header. send and poll move pictures in and
 * packets out without blocking, and the outstanding count keeps poll from asking when no packet
 * can be due; key packets get the sequence header spliced in. finish or the destructor submits the
 * end of stream and drains until the end packet or a deadline, and creation and release both run
 * under the process-wide lifecycle mutex.
 */
#include "media/svtav1_instance.hpp"

#include <algorithm>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "media/nal.hpp"

namespace velto::media {

namespace {

// The configuration block handed to the library: larger than its
// configuration structure in any version, zeroed.
constexpr std::size_t config_block_size = 4096;
static_assert(sizeof(EbSvtAv1EncConfiguration) <= config_block_size);

// Pause between polls that find an empty queue while draining toward the end of stream.
constexpr std::chrono::microseconds empty_retry{200};

// Intra-only and key pictures both count as key, so both get the sequence header spliced in and
// are marked key.
bool is_key_type(std::uint32_t pic_type) {
  return pic_type == EB_AV1_INTRA_ONLY_PICTURE || pic_type == EB_AV1_KEY_PICTURE;
}

struct Parameter {
  const char* name;
  std::string value;
};

std::expected<void, std::string> parse_svt_param(const SvtAv1Api& api, EbSvtAv1EncConfiguration* config,
                                                 const Parameter& p) {
  // The library parses the name and value as text into the configuration block; a refusal reports
  // the name, the value and the eight-digit code.
  const EbErrorType code = api.parse_parameter(config, p.name, p.value.c_str());
  if (code != EB_ErrorNone) {
    return std::unexpected(
        fmt::format("svt_av1_enc_parse_parameter({}={}) failed: 0x{}", p.name, p.value, svtav1_code(code)));
  }
  return {};
}

// When no processors are reported the count is 2; otherwise at most 3 are used, so 8 gives 3 and 1
// gives 1.
std::uint32_t logical_processors_for(unsigned processors) { return processors == 0 ? 2 : std::min(processors, 3u); }

}  // namespace

SvtAv1Settings clamp_svtav1_settings(std::uint32_t width, std::uint32_t height, std::uint32_t fps,
                                     std::uint32_t bitrate, std::uint32_t gop) {
  // Values below 65 become 64, and larger ones lose their low bit, so 65 gives 64, 1081 gives 1080
  // and 1920 stays 1920.
  auto size = [](std::uint32_t v) { return v < 65 ? 64u : v & ~1u; };
  return SvtAv1Settings{
      .width = size(width),
      .height = size(height),
      .fps = std::max(fps, 1u),
      .bitrate = std::max(bitrate, 100u),
      .gop = std::max(gop, 1u),
  };
}

// Computed in size_t so that large sizes do not wrap in 32 bits; 1920x1080 gives 3,110,400 bytes
// and 64x64 gives 6144.
std::size_t svtav1_picture_size(const SvtAv1Settings& s) { return std::size_t{s.width} * s.height * 3 / 2; }

SvtAv1Context default_svtav1_context() {
  return SvtAv1Context{
      .api = svtav1_api(),
      .clock = &base::system_clock(),
      .sleeper = &base::system_sleeper(),
      .processors = std::thread::hardware_concurrency(),
  };
}

// The cast to an unsigned 32-bit value makes every code print as exactly eight digits; a negative
// code prints as its two's-complement form.
std::string svtav1_code(EbErrorType code) { return fmt::format("{:08x}", static_cast<std::uint32_t>(code)); }

std::vector<std::uint8_t> splice_sequence_header(std::span<const std::uint8_t> payload,
                                                 std::span<const std::uint8_t> header) {
  // A key packet that already carries its own header, or a stream that has no header, is copied
  // unchanged.
  if (header.empty() || av1_has_sequence_header(payload)) return {payload.begin(), payload.end()};
  std::vector<std::uint8_t> out;
  out.reserve(header.size() + payload.size());
  // An empty temporal delimiter (with a size field, no extension) must stay first.
  const bool delimiter_first = payload.size() >= 2 && (payload[0] & 0x7E) == 0x12 && payload[1] == 0;
  // Example: a payload that opens with the two delimiter bytes comes out as those two bytes, then
  // the header, then the rest; any other payload gets the header in front.
  const std::size_t keep = delimiter_first ? 2 : 0;
  out.insert(out.end(), payload.begin(), payload.begin() + keep);
  out.insert(out.end(), header.begin(), header.end());
  out.insert(out.end(), payload.begin() + keep, payload.end());
  return out;
}

std::mutex& svt_lifecycle_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::expected<std::unique_ptr<SvtAv1Instance>, std::string> SvtAv1Instance::create(const SvtAv1Context& context,
                                                                                   const SvtAv1Settings& s) {
  if (context.api == nullptr) return std::unexpected(std::string("SVT-AV1 library (libSvtAv1Enc) is not available"));
  const SvtAv1Api& api = *context.api;
  // The lock is held until the function returns, on every failure path as well.
  std::lock_guard lock(svt_lifecycle_mutex());
  // The instance exists before the handle does, and its handle_ stays null until the start
  // succeeds, so destroying it on a failure path returns before its destructor would take the
  // lifecycle mutex that this function already holds.
  std::unique_ptr<SvtAv1Instance> instance(new SvtAv1Instance(context, s));

  std::vector<std::uint8_t> block(config_block_size, 0);
  auto* config = reinterpret_cast<EbSvtAv1EncConfiguration*>(block.data());
  EbComponentType* handle = nullptr;
  // init_handle receives the zeroed block as the configuration that parse_parameter later edits;
  // either an error code or a null handle counts as failure.
  const EbErrorType created = api.init_handle(&handle, nullptr, config);
  if (created != EB_ErrorNone || handle == nullptr) {
    return std::unexpected(fmt::format("svt_av1_enc_init_handle failed: 0x{}", svtav1_code(created)));
  }
  // Until the start succeeds a failure only frees the handle: an instance
  // that never started has no stream to end.
  auto fail = [&](std::string text) {
    api.deinit_handle(handle);
    return std::unexpected(std::move(text));
  };

  // The presets above 10 of a library before version 4 stop refreshing parts
  // of a moving picture (from 720p up): blocks left behind by a window that
  // moves, streaks where a picture moves in at an edge, which every viewer's
  // decoder then shows. 10 is the fastest that refreshes them.
  const Parameter required[] = {
      {"preset", "10"},
      {"width", std::to_string(s.width)},
      {"height", std::to_string(s.height)},
      {"fps-num", std::to_string(s.fps)},
      {"fps-denom", "1"},
      {"input-depth", "8"},
      {"color-format", "1"},  // 4:2:0, as the input descriptor says
      {"profile", "0"},       // main
      {"rc", "2"},            // constant bit rate
      {"tbr", std::to_string(s.bitrate)},
      {"min-qp", "20"},
      {"max-qp", "52"},
      {"keyint", std::to_string(s.gop)},  // 1.x counts from one key frame to the next
      {"irefresh-type", "2"},             // closed GOP: every refresh is a key frame
      {"pred-struct", "1"},               // low delay
      {"lookahead", "0"},
      {"enable-tf", "0"},
  };
  // The first refused required parameter ends creation with its error, after the handle is freed.
  for (const auto& p : required) {
    if (auto ok = parse_svt_param(api, config, p); !ok) return fail(std::move(ok.error()));
  }
  // Settings that only some versions know; one that is refused leaves the
  // library's choice. Preset 13 goes only with the real-time mode of a
  // version 4 library (one without it keeps 10).
  struct Optional {
    Parameter parameter;
    bool wanted;
  };
  // These are applied in order after the required ones, so an accepted preset of 13 replaces the
  // required 10; enable-tpl-la is tried only on a library before version 4.
  const Optional optional[] = {
      {{"preset", "13"}, api.api_v4},
      {{"rtc", "1"}, api.api_v4},
      {{"fast-decode", "1"}, api.api_v4},
      {{"enable-kf-tf", "0"}, api.api_v4},
      {{"enable-dg", "0"}, api.api_v4},
      {{"enable-tpl-la", "0"}, !api.api_v4},
      {{"enable-restoration", "0"}, true},
      {{"enable-cdef", "0"}, true},
      {{"enable-dlf", "0"}, true},
      {{"enable-mfmv", "0"}, true},
      {{"enable-qm", "0"}, true},
      {{"scm", "0"}, true},
      {{"scd", "0"}, true},
      {{"lp", std::to_string(logical_processors_for(context.processors))}, true},
  };
  for (const auto& o : optional) {
    if (o.wanted) (void)parse_svt_param(api, config, o.parameter);
  }

  // The parsed configuration reaches the handle only here; until now the parse calls edited only
  // the block.
  if (const EbErrorType code = api.set_parameter(handle, config); code != EB_ErrorNone) {
    return fail(fmt::format("svt_av1_enc_set_parameter failed: 0x{}", svtav1_code(code)));
  }
  if (const EbErrorType code = api.init(handle); code != EB_ErrorNone) {
    return fail(fmt::format("svt_av1_enc_init failed: 0x{}", svtav1_code(code)));
  }
  // handle_ and initialized_ are set only after init succeeds, so from here on the destructor
  // handles the end of stream and both deinit calls.
  instance->handle_ = handle;
  instance->initialized_ = true;

  EbBufferHeaderType* header = nullptr;
  // A missing or failed stream header is not an error: stream_header_ stays empty and key packets
  // then pass through unchanged; a header that is returned is always released.
  if (api.stream_header(handle, &header) == EB_ErrorNone && header != nullptr) {
    if (header->p_buffer != nullptr && header->n_filled_len != 0) {
      instance->stream_header_.assign(header->p_buffer, header->p_buffer + header->n_filled_len);
    }
    api.stream_header_release(header);
  }
  return instance;
}

SvtAv1Instance::~SvtAv1Instance() {
  // An instance that never started holds no handle and returns before locking.
  if (handle_ == nullptr) return;
  std::lock_guard lock(svt_lifecycle_mutex());
  const SvtAv1Api* api = context_.api;
  if (api != nullptr && initialized_) {
    // Packets still inside are drained for at most drain_limit and dropped; a stream that has
    // already ended goes straight to deinit.
    if (!ended_ && end_stream()) drain(context_.clock->now() + drain_limit, nullptr);
    // Also after a failed end of stream: the instance must go.
    api->deinit(handle_);
  }
  // The handle itself is freed even when init never succeeded.
  if (api != nullptr) api->deinit_handle(handle_);
  handle_ = nullptr;
}

std::expected<void, std::string> SvtAv1Instance::send(std::span<const std::uint8_t> picture) {
  const SvtAv1Settings& s = settings_;
  const std::size_t need = svtav1_picture_size(s);
  if (picture.size() < need) {
    return std::unexpected(fmt::format("svtav1: I420 buffer too small ({} < {})", picture.size(), need));
  }
  // The library reads the planes through the descriptor and copies them
  // before the call returns; it never writes them.
  auto* luma = const_cast<std::uint8_t*>(picture.data());
  EbSvtIOFormat io{};
  io.luma = luma;
  // The planes follow each other: Y of width·height bytes, then Cb and Cr of (width/2)·(height/2)
  // each; for 64x64, Cb starts at 4096 and Cr at 5120.
  io.cb = luma + std::size_t{s.width} * s.height;
  io.cr = io.cb + std::size_t{s.width / 2} * (s.height / 2);
  io.y_stride = s.width;
  io.cr_stride = s.width / 2;
  io.cb_stride = s.width / 2;
  io.width = s.width;
  io.height = s.height;
  io.color_fmt = EB_YUV420;
  io.bit_depth = EB_EIGHT_BIT;

  EbBufferHeaderType header{};
  header.size = sizeof(EbBufferHeaderType);
  // p_buffer carries the plane descriptor, not the pixels, while the lengths still state the size
  // of the whole picture.
  header.p_buffer = reinterpret_cast<std::uint8_t*>(&io);
  header.n_filled_len = static_cast<std::uint32_t>(need);
  header.n_alloc_len = static_cast<std::uint32_t>(need);
  // The timestamps are the submission count, so the first picture gets 0.
  header.dts = static_cast<std::int64_t>(submitted_);
  header.pts = header.dts;
  header.pic_type = EB_AV1_INVALID_PICTURE;  // the library decides
  const EbErrorType code = context_.api->send_picture(handle_, &header);
  // The count rises even when the library refuses the picture, so a refused picture still uses up
  // its timestamp.
  ++submitted_;
  if (code != EB_ErrorNone)
    return std::unexpected(fmt::format("svt_av1_enc_send_picture failed: 0x{}", svtav1_code(code)));
  // Only accepted pictures become outstanding, and the count stops at its maximum instead of
  // wrapping.
  if (outstanding_ < UINT32_MAX) ++outstanding_;
  return {};
}

std::expected<std::optional<SvtAv1Packet>, std::string> SvtAv1Instance::poll() {
  // With nothing outstanding the library is not asked at all.
  if (outstanding_ == 0) return std::nullopt;
  EbBufferHeaderType* packet = nullptr;
  const EbErrorType code = context_.api->get_packet(handle_, &packet, 0);
  if (code == EB_NoErrorEmptyQueue) return std::nullopt;
  if (code != EB_ErrorNone)
    return std::unexpected(fmt::format("svt_av1_enc_get_packet failed: 0x{}", svtav1_code(code)));
  if (packet == nullptr) return std::nullopt;
  // Every packet taken counts against outstanding, including one with no payload, which then
  // returns nothing.
  --outstanding_;
  std::optional<SvtAv1Packet> out;
  // The payload is copied out before release_out_buffer gives the buffer back to the library.
  if (packet->p_buffer != nullptr && packet->n_filled_len != 0) out = to_packet(*packet);
  context_.api->release_out_buffer(&packet);
  return out;
}

std::vector<SvtAv1Packet> SvtAv1Instance::finish(std::chrono::nanoseconds limit) {
  std::vector<SvtAv1Packet> out;
  // An instance that never started, or whose stream has already ended, returns nothing without
  // calling the library.
  if (handle_ == nullptr || !initialized_ || ended_) return out;
  if (end_stream()) drain(context_.clock->now() + limit, &out);
  return out;
}

bool SvtAv1Instance::end_stream() {
  // ended_ is set before anything can fail, so neither finish nor the destructor retries a failed
  // end of stream.
  ended_ = true;
  if (submitted_ == 0) {
    // The blank picture goes through send, so it also counts as submitted and outstanding.
    const std::vector<std::uint8_t> blank(svtav1_picture_size(settings_), 0);
    if (!send(blank)) return false;
  }
  // The end-of-stream header carries no picture, only the flag.
  EbBufferHeaderType eos{};
  eos.size = sizeof(EbBufferHeaderType);
  eos.flags = EB_BUFFERFLAG_EOS;
  eos.pic_type = EB_AV1_INVALID_PICTURE;
  return context_.api->send_picture(handle_, &eos) == EB_ErrorNone;
}

void SvtAv1Instance::drain(std::chrono::steady_clock::time_point deadline, std::vector<SvtAv1Packet>* keep) {
  const SvtAv1Api& api = *context_.api;
  // The deadline is read from the context clock, so an injected clock decides when draining stops.
  while (context_.clock->now() < deadline) {
    EbBufferHeaderType* packet = nullptr;
    const EbErrorType code = api.get_packet(handle_, &packet, 0);
    if (code == EB_NoErrorEmptyQueue) {
      context_.sleeper->sleep_for(empty_retry);
      continue;
    }
    // Any error or a null packet stops draining at once and keeps what was collected so far.
    if (code != EB_ErrorNone || packet == nullptr) return;
    const bool end = (packet->flags & EB_BUFFERFLAG_EOS) != 0;
    if (keep != nullptr && packet->p_buffer != nullptr && packet->n_filled_len != 0)
      keep->push_back(to_packet(*packet));
    // The end-of-stream packet answers no picture, so it is not counted off outstanding.
    if (outstanding_ > 0 && !end) --outstanding_;
    api.release_out_buffer(&packet);
    if (end) return;
  }
}

SvtAv1Packet SvtAv1Instance::to_packet(const EbBufferHeaderType& packet) const {
  const std::span<const std::uint8_t> payload(packet.p_buffer, packet.n_filled_len);
  if (!is_key_type(packet.pic_type)) return SvtAv1Packet{base::Bytes::copy_of(payload), false};
  return SvtAv1Packet{base::Bytes(splice_sequence_header(payload, stream_header_)), true};
}

}  // namespace velto::media
