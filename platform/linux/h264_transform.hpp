#pragma once
// A synchronous software H.264 encoder transform over one of the libraries
// of h264_engine.hpp (inside the back end only). It behaves as the system's
// synchronous encoder MFTs do: one input stream and one output stream that
// it does not number, the output type first, one output held at a time,
// output samples given by the caller, no Direct3D input.

#include <memory>

#include "platform/encoder_transform.hpp"
#include "platform/linux/h264_engine.hpp"

namespace velto::platform::linux_backend {

std::shared_ptr<Transform> make_h264_transform(const H264Library& library);

// The activation object of one such transform (each activation makes a new one).
std::shared_ptr<TransformActivate> make_h264_activate(const H264Library& library);

}  // namespace velto::platform::linux_backend
