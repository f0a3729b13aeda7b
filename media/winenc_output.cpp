// The output side of the Media Foundation encoder: taking one output from
// the transform and turning it into the unit to send.
#include "media/winenc.hpp"

namespace velto::media {

using platform::MfKey;

WinMfEncoder::WinMfEncoder(std::shared_ptr<platform::EncoderTransforms> mf, const base::Clock& clock,
                           platform::Processor& processor)
    : mf_(std::move(mf)), clock_(&clock), processor_(&processor) {}

// A configured transform is told end of stream and then flushed.
WinMfEncoder::~WinMfEncoder() {
  if (!transform) return;
  transform->process_message(platform::MftMessage::NotifyEndOfStream, {});
  transform->process_message(platform::MftMessage::CommandFlush, {});
}

// Pairs the given sample with a new memory buffer of size bytes. Returns nullopt when the sample
// is null or when creating or adding the buffer fails.
std::optional<std::pair<std::shared_ptr<platform::MfSample>, std::shared_ptr<platform::MfMediaBuffer>>>
create_output_sample(platform::EncoderTransforms& mf, std::uint32_t size, std::shared_ptr<platform::MfSample> sample) {
  if (!sample) return std::nullopt;
  auto buffer = mf.create_memory_buffer(size);
  if (!buffer) return std::nullopt;
  if (!sample->add_buffer(*buffer)) return std::nullopt;
  return std::pair{std::move(sample), std::move(*buffer)};
}

// Returns true whenever ProcessOutput succeeded, even with no unit, so drain keeps calling.
// Returns false on any other failure, when no output sample could be made, or after two stream
// changes.
bool WinMfEncoder::collect_output(std::vector<EncodedUnit>& units) {
  // A stream change asks for the output type again; a second one in the
  // same call ends it, and the next call starts with the new type.
  for (int call = 0; call < 2; ++call) {
    std::shared_ptr<platform::MfSample> sample;
    // Unless the transform allocates its own samples, the cached output sample is reused with its
    // buffer length reset to 0; otherwise a fresh sample with an output_buffer_size buffer is
    // made.
    if (!transform_provides_samples) {
      if (output_sample) {
        if (output_buffer) output_buffer->set_current_length(0);
        sample = output_sample;
      } else {
        auto fresh = mf_->create_sample();
        if (!fresh) return false;
        auto made = create_output_sample(*mf_, output_buffer_size, std::move(*fresh));
        if (!made) return false;
        sample = std::move(made->first);
      }
    }

    platform::MftOutputDataBuffer out{output_stream, std::move(sample), 0, nullptr};
    auto result = transform->process_output(0, std::span(&out, 1));
    out.events.reset();
    if (!result) {
      if (static_cast<platform::HResult>(result.error().code) != platform::mf_e::transform_stream_change) {
        return false;
      }
      // Sets the first available output type again. For AV1, that type's sequence header blob is
      // kept for later av1_output calls.
      if (auto type = transform->get_output_available_type(output_stream, 0)) {
        transform->set_output_type(output_stream, *type, 0);
        if (codec == VideoCodec::Av1) {
          const auto size = (*type)->get_blob_size(MfKey::MtMpegSequenceHeader);
          if (size && *size > 0) {
            if (auto header = (*type)->get_blob(MfKey::MtMpegSequenceHeader)) sequence_header = std::move(*header);
          }
        }
      }
      continue;
    }
    if (!out.sample) return true;

    // A nonzero clean-point flag on the output marks a key frame.
    const bool key = out.sample->get_uint32(MfKey::SampleCleanPoint).value_or(0) != 0;
    auto contiguous = out.sample->convert_to_contiguous_buffer();
    if (!contiguous) return true;
    auto locked = (*contiguous)->lock();
    if (!locked) return true;  // this output is lost
    if (locked->data != nullptr && locked->current_length > 0) {
      const std::span<const std::uint8_t> data(locked->data, locked->current_length);
      // Each nonempty AV1 output gives a unit. An H.264 output that rewrite_h264_output turns down
      // gives none, yet the call still returns true.
      if (codec == VideoCodec::Av1) {
        units.push_back(av1_output(data, key, sequence_header));
      } else if (auto unit = rewrite_h264_output(data, key, parameter_sets)) {
        units.push_back(std::move(*unit));
      }
    }
    (*contiguous)->unlock();
    return true;
  }
  return false;
}

}  // namespace velto::media
