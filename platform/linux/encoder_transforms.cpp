/*
 * Builds the Linux encoder-transform service as a list of registrations, one per chosen software
 * H.264 library, each taking that library's raw input subtype and giving H.264. Enumeration hands
 * this list to match_transforms. The other factory methods hand out in-memory attributes, media
 * types, samples and buffers, and surface buffers are refused. system_registry reads the test
 * switch's value, and make_system_encoder_transforms feeds it the environment variable so the
 * switch can empty the list.
 */
#include "platform/linux/encoder_transforms.hpp"

#include <cstdlib>
#include <string>

#include "platform/linux/h264_transform.hpp"
#include "platform/mf_memory.hpp"
#include "platform/mft_registry.hpp"

namespace velto::platform::linux_backend {

namespace {

class LinuxEncoderTransforms final : public EncoderTransforms {
 public:
  // Each entry of `registered` becomes one registration, in the same order, so enumeration follows
  // the vector's order; a value listed twice is registered twice.
  explicit LinuxEncoderTransforms(const std::vector<SoftwareH264>& registered) {
    for (const auto which : registered) {
      // Any value other than X264 selects OpenH264.
      const auto& library = which == SoftwareH264::X264 ? x264_library() : openh264_library();
      MftRegistration r;
      r.inputs = {MftTypeInfo{MfGuid::MediaTypeVideo, library.input_subtype}};
      r.outputs = {MftTypeInfo{MfGuid::MediaTypeVideo, MfGuid::VideoFormatH264}};
      // The activate refers to this library descriptor, so every transform it makes uses that
      // library's subtype, profiles and open function.
      r.activate = make_h264_activate(library);
      registry_.push_back(std::move(r));
    }
  }

  std::expected<std::vector<std::shared_ptr<TransformActivate>>, WinError> mft_enum2(
      MfGuid category, std::uint32_t flags, std::optional<MftTypeInfo> input, std::optional<MftTypeInfo> output,
      std::shared_ptr<MfAttributes> attributes) override {
    // An adapter LUID is passed on only when the attributes carry EnumAdapterLuid; without
    // attributes there is no adapter filter.
    std::optional<AdapterLuid> luid;
    if (attributes) {
      if (auto v = attributes->get_uint64(MfKey::EnumAdapterLuid)) luid = *v;
    }
    return match_transforms(registry_, category, flags, input, output, luid);
  }

  std::expected<std::vector<std::shared_ptr<TransformActivate>>, WinError> mft_enum_ex(
      MfGuid category, std::uint32_t flags, std::optional<MftTypeInfo> input,
      std::optional<MftTypeInfo> output) override {
    // This form has no attributes, so it never filters by adapter.
    return match_transforms(registry_, category, flags, input, output, std::nullopt);
  }

  std::expected<std::shared_ptr<MfAttributes>, WinError> create_attributes(std::uint32_t) override {
    return std::make_shared<MemoryAttributes>();
  }
  std::expected<std::shared_ptr<MfMediaType>, WinError> create_media_type() override {
    return std::make_shared<MemoryMediaType>();
  }
  std::expected<std::shared_ptr<MfSample>, WinError> create_sample() override {
    return std::make_shared<MemorySample>();
  }
  std::expected<std::shared_ptr<MfMediaBuffer>, WinError> create_memory_buffer(std::uint32_t max_length) override {
    return std::make_shared<MemoryBuffer>(max_length);
  }
  // No DXGI here.
  std::expected<std::shared_ptr<MfMediaBuffer>, WinError> create_dxgi_surface_buffer(std::shared_ptr<D3d11Texture2D>,
                                                                                     std::uint32_t, bool) override {
    return std::unexpected(mf_error(hresult::not_implemented));
  }

 private:
  // Filled once in the constructor and never changed afterwards.
  std::vector<MftRegistration> registry_;
};

}  // namespace

std::shared_ptr<EncoderTransforms> make_encoder_transforms(std::vector<SoftwareH264> registered) {
  return std::make_shared<LinuxEncoderTransforms>(registered);
}

// A null pointer (variable not set), an empty value or "0" keeps the default list; anything else,
// such as "1" or "false", gives an empty registry.
std::vector<SoftwareH264> system_registry(const char* no_mft) {
  const std::string_view value = no_mft == nullptr ? std::string_view() : std::string_view(no_mft);
  if (!value.empty() && value != "0") return {};
  return {SoftwareH264::X264, SoftwareH264::OpenH264};
}

std::shared_ptr<EncoderTransforms> make_system_encoder_transforms() {
  // The string_view is copied into a std::string because getenv needs a NUL-terminated name;
  // getenv gives null when the variable is unset.
  return make_encoder_transforms(system_registry(std::getenv(std::string(no_mft_switch).c_str())));
}

}  // namespace velto::platform::linux_backend
