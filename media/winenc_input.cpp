// The input side of the Media Foundation encoder: building samples from a
// picture in memory or a GPU texture and handing them to the transform,
// synchronously or as an asynchronous transform asks for them.
#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "media/convert.hpp"
#include "media/winenc.hpp"

namespace velto::media {

using platform::MfKey;

namespace {

MediaError call_failed(std::string_view call, const platform::WinError& error) {
  return MediaError::message(fmt::format("{}: {}", call, error));
}

// An asynchronous encoder is given 25 ms to ask for the picture, and after
// taking it 1.2 ms to hand out an output.
constexpr std::chrono::microseconds async_input_wait{25'000};
constexpr std::chrono::microseconds async_output_wait{1'200};

}  // namespace

// Gives the length of one frame in 100 ns units, with fps 0 treated as 1. For example, 60 fps
// gives 10,000,000 / 60 = 166,666, and 0 fps gives 10,000,000.
std::int64_t sample_duration_100ns(std::uint32_t fps) { return 10'000'000 / std::max<std::uint32_t>(fps, 1); }

// Computes index × duration, with a negative duration counted as 0. For example, index 3 at
// 166,666 gives 499,998. A product past the int64 maximum saturates there instead of wrapping.
std::int64_t sample_time_100ns(std::uint64_t index, std::int64_t duration) {
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const auto d = static_cast<std::uint64_t>(std::max<std::int64_t>(duration, 0));
  if (d != 0 && index > max / d) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(index * d);
}

// Asks the codec API for a key frame when forced or while no sample has been counted yet. Without
// a codec API, only the clean-point flag that stamp sets remains.
void WinMfEncoder::mark_key_frame(bool force) {
  if ((force || samples_in == 0) && codec_api) {
    codec_api->set_value(platform::CodecApiProperty::AVEncVideoForceKeyFrame, platform::Variant::ui4(1));
  }
}

// Must run before samples_in is incremented, so the first sample starts at time 0 and is marked as
// a clean point.
void WinMfEncoder::stamp(platform::MfSample& sample, bool force) {
  const auto duration = sample_duration_100ns(fps);
  sample.set_sample_time(sample_time_100ns(samples_in, duration));
  sample.set_sample_duration(duration);
  if (force || samples_in == 0) sample.set_uint32(MfKey::SampleCleanPoint, 1);
}

std::expected<std::vector<EncodedUnit>, MediaError> WinMfEncoder::submit_nv12(std::span<const std::uint8_t> frame,
                                                                              bool force) {
  mark_key_frame(force);
  std::span<const std::uint8_t> source = frame;
  if (planar_input) {
    // NV12 and I420 both take w·h·3/2 bytes; for example, 1920×1080 gives 3,110,400. The scratch
    // buffer only grows, and the span below cuts it back to this size.
    const std::size_t full = std::size_t{width} * height * 3 / 2;
    if (planar_scratch.size() < full) planar_scratch.resize(full, 0);
    // A frame too short to rearrange leaves the scratch picture as it was.
    nv12_to_i420(frame, width, height, planar_scratch);
    source = std::span<const std::uint8_t>(planar_scratch).first(full);
  }
  if (source.size() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(MediaError::message("MFCreateMemoryBuffer: picture too large"));
  }
  const auto length = static_cast<std::uint32_t>(source.size());

  auto buffer = mf_->create_memory_buffer(length);
  if (!buffer) return std::unexpected(call_failed("MFCreateMemoryBuffer", buffer.error()));
  auto locked = (*buffer)->lock();
  if (!locked) return std::unexpected(call_failed("IMFMediaBuffer::Lock", locked.error()));
  // The copy is limited to the buffer's reported maximum length, and it is skipped for an empty
  // picture or a null data pointer.
  if (length > 0 && locked->data != nullptr)
    std::memcpy(locked->data, source.data(), std::min(length, locked->max_length));
  (*buffer)->unlock();
  (*buffer)->set_current_length(length);

  return submit_buffer(std::move(*buffer), force, "IMFSample::AddBuffer");
}

std::expected<std::vector<EncodedUnit>, MediaError> WinMfEncoder::submit_texture(
    std::shared_ptr<platform::D3d11Texture2D> texture, bool force) {
  mark_key_frame(force);
  auto buffer = mf_->create_dxgi_surface_buffer(std::move(texture), 0, false);
  if (!buffer) return std::unexpected(call_failed("MFCreateDXGISurfaceBuffer", buffer.error()));
  // Uses the buffer's own contiguous 2D length when it reports one. Otherwise the NV12 size
  // w·h·3/2 is computed in 64 bits, with w·h·3 clamped to the 32-bit maximum before halving.
  if (auto contiguous = (*buffer)->get_contiguous_length_2d()) {
    (*buffer)->set_current_length(*contiguous);
  } else {
    const std::uint64_t luma = std::uint64_t{width} * height;
    const std::uint32_t doubled = luma * 3 > std::numeric_limits<std::uint32_t>::max()
                                      ? std::numeric_limits<std::uint32_t>::max()
                                      : static_cast<std::uint32_t>(luma * 3);
    (*buffer)->set_current_length(doubled / 2);
  }
  return submit_buffer(std::move(*buffer), force, "IMFSample::AddBuffer(DXGI)");
}

// Wraps a buffer in a new sample, stamps its time, duration and clean point, counts it, and passes
// it to the synchronous or asynchronous input path chosen by is_async.
std::expected<std::vector<EncodedUnit>, MediaError> WinMfEncoder::submit_buffer(
    std::shared_ptr<platform::MfMediaBuffer> buffer, bool force, std::string_view add_buffer_call) {
  auto sample = mf_->create_sample();
  if (!sample) return std::unexpected(call_failed("MFCreateSample", sample.error()));
  if (auto added = (*sample)->add_buffer(std::move(buffer)); !added) {
    return std::unexpected(call_failed(add_buffer_call, added.error()));
  }
  stamp(**sample, force);
  ++samples_in;
  return process_input(std::move(*sample));
}

std::expected<std::vector<EncodedUnit>, MediaError> WinMfEncoder::process_input(
    std::shared_ptr<platform::MfSample> sample) {
  if (is_async) return process_input_async(std::move(sample));
  return process_input_sync(std::move(sample));
}

// Collects outputs until collect_output reports none. Reaching max_drain_outputs calls while
// output is still coming is an error rather than an endless loop.
std::expected<void, MediaError> WinMfEncoder::drain(std::vector<EncodedUnit>& units) {
  for (int calls = 0; calls < max_drain_outputs; ++calls) {
    if (!collect_output(units)) return {};
  }
  return std::unexpected(MediaError::message(fmt::format(
      "IMFTransform::ProcessOutput: the encoder was still giving output after {} calls", max_drain_outputs)));
}

std::expected<std::vector<EncodedUnit>, MediaError> WinMfEncoder::process_input_sync(
    std::shared_ptr<platform::MfSample> sample) {
  std::vector<EncodedUnit> units;
  if (!transform->process_input(input_stream, sample, 0)) {
    // Most often it still holds outputs: take them and offer the picture again.
    if (auto drained = drain(units); !drained) return std::unexpected(drained.error());
    // The units from both drains are returned together, and a second refusal of the same sample is
    // an error.
    if (auto again = transform->process_input(input_stream, sample, 0); !again) {
      return std::unexpected(call_failed("IMFTransform::ProcessInput", again.error()));
    }
  }
  if (auto drained = drain(units); !drained) return std::unexpected(drained.error());
  return units;
}

// Polls the transform's event queue without blocking. Each need-input event adds a credit to
// need_input, which is kept across calls, and each have-output event collects one output. The
// sample is offered once, when a credit exists. The call then returns as soon as a unit is
// gathered or 1.2 ms after submission. If no request comes within 25 ms, the sample is never
// given.
std::expected<std::vector<EncodedUnit>, MediaError> WinMfEncoder::process_input_async(
    std::shared_ptr<platform::MfSample> sample) {
  const auto start = clock_->now();
  const auto wait_limit = start + async_input_wait;
  auto output_limit = start + async_output_wait;
  bool submitted = false;
  std::vector<EncodedUnit> units;
  for (;;) {
    bool had_event = false;
    while (events) {
      auto event = events->get_event(platform::mf_event_flag_no_wait);
      if (!event || !*event) break;
      had_event = true;
      const auto type = (*event)->get_type();
      if (!type) continue;
      if (*type == platform::media_event::transform_need_input) {
        if (need_input < std::numeric_limits<std::uint32_t>::max()) ++need_input;
      } else if (*type == platform::media_event::transform_have_output) {
        collect_output(units);
      }
    }
    if (need_input > 0 && !submitted) {
      --need_input;
      if (auto taken = transform->process_input(input_stream, sample, 0); !taken) {
        // A refusal is reported only when this call gathered no output; otherwise the gathered
        // units are returned.
        if (!units.empty()) return units;
        return std::unexpected(call_failed("IMFTransform::ProcessInput(async)", taken.error()));
      }
      submitted = true;
      output_limit = clock_->now() + async_output_wait;
      continue;
    }
    const auto now = clock_->now();
    if (submitted) {
      if (!units.empty() || now >= output_limit) return units;
    } else if (now >= wait_limit) {
      // Never asked for: this picture is lost.
      return units;
    }
    // Yields the processor only after a round with no events, so a busy queue is read again at
    // once.
    if (!had_event) processor_->switch_to_thread();
  }
}

}  // namespace velto::media
