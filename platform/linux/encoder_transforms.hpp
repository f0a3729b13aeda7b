#pragma once
// The Linux answer to the encoder-transform service: Media Foundation's
// functions over an in-memory registry of synchronous software H.264
// transforms (x264, OpenH264). There is no hardware transform, no
// asynchronous one, none that takes Direct3D surfaces and no AV1 encoder
// transform: enumerations answer as on a Windows machine without them.

#include <memory>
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

}  // namespace velto::platform::linux_backend
