#pragma once
// The Linux answer to the encoder-transform service: Media Foundation's
// functions over an in-memory registry of synchronous software H.264
// transforms (x264, OpenH264). There is no hardware transform, no
// asynchronous one, none that takes Direct3D surfaces and no AV1 encoder
// transform: enumerations answer as on a Windows machine without them.

#include <memory>
#include <string_view>
#include <vector>

#include "platform/encoder_transform.hpp"

namespace velto::platform::linux_backend {

enum class SoftwareH264 {
  X264,      // NV12 in; Main with CABAC, else Constrained Baseline
  OpenH264,  // I420 in; Constrained Baseline only
};

// The registry in enumeration order; by default x264, then OpenH264.
std::shared_ptr<EncoderTransforms> make_encoder_transforms(std::vector<SoftwareH264> registered = {
                                                               SoftwareH264::X264, SoftwareH264::OpenH264});

// The test switch VELTO_TEST_NO_MFT: set to anything but "" or "0", the
// program's registry is empty and the machine answers as one without any
// H.264 encoder transform.
inline constexpr std::string_view no_mft_switch = "VELTO_TEST_NO_MFT";
// The registry for the switch's value (none: not set).
std::vector<SoftwareH264> system_registry(const char* no_mft);
// The program's registry: the default one unless the switch empties it.
std::shared_ptr<EncoderTransforms> make_system_encoder_transforms();

}  // namespace velto::platform::linux_backend
