/*
 * Decodes AV1 one unit at a time with dav1d and returns each picture's size, key-frame flag, first
 * luma byte and, for 8-bit 4:2:0, a tightly packed I420 copy. The context is opened once in the
 * constructor and reused by every decode call until the destructor closes it.
 */
#include "tests/support/media/av1_decoder.hpp"

#include <dav1d/dav1d.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace velto::test {

struct Av1Decoder::Impl {
  Dav1dContext* context = nullptr;
};

Av1Decoder::Av1Decoder() : impl_(std::make_unique<Impl>()) {
  Dav1dSettings settings;
  dav1d_default_settings(&settings);
  // One thread and a frame delay of 1 make dav1d return the picture for a unit right after that
  // unit is sent.
  settings.n_threads = 1;
  settings.max_frame_delay = 1;  // a picture out for every unit in
  if (dav1d_open(&impl_->context, &settings) != 0) throw std::runtime_error("dav1d_open failed");
}

Av1Decoder::~Av1Decoder() { dav1d_close(&impl_->context); }

std::expected<DecodedPicture, std::string> Av1Decoder::decode(std::span<const std::uint8_t> unit) {
  Dav1dData data{};
  std::uint8_t* buffer = dav1d_data_create(&data, unit.size());
  if (buffer == nullptr) return std::unexpected(std::string("dav1d_data_create failed"));
  std::memcpy(buffer, unit.data(), unit.size());
  // Sending continues until dav1d has consumed the data or reports EAGAIN; any other negative code
  // frees the data and fails.
  while (data.sz > 0) {
    const int sent = dav1d_send_data(impl_->context, &data);
    if (sent < 0 && sent != DAV1D_ERR(EAGAIN)) {
      dav1d_data_unref(&data);
      return std::unexpected("dav1d_send_data: " + std::string(std::strerror(-sent)));
    }
    if (sent == DAV1D_ERR(EAGAIN)) break;
  }
  Dav1dPicture picture{};
  const int got = dav1d_get_picture(impl_->context, &picture);
  // Whatever dav1d did not take is released here. A get_picture failure, EAGAIN included when no
  // picture is ready, becomes an error.
  if (data.sz > 0) dav1d_data_unref(&data);
  if (got < 0) return std::unexpected("dav1d_get_picture: " + std::string(std::strerror(-got)));
  DecodedPicture out;
  out.width = picture.p.w;
  out.height = picture.p.h;
  out.key = picture.frame_hdr != nullptr && picture.frame_hdr->frame_type == DAV1D_FRAME_TYPE_KEY;
  out.first_luma = static_cast<const std::uint8_t*>(picture.data[0])[0];
  if (picture.p.bpc == 8 && picture.p.layout == DAV1D_PIXEL_LAYOUT_I420) {
    const auto w = static_cast<std::size_t>(out.width), h = static_cast<std::size_t>(out.height);
    // Luma plus two quarter-size chroma planes rounded up: for 5×3 that is 15 + 2·(3·2) = 27
    // bytes.
    out.i420.resize(w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2));
    std::uint8_t* at = out.i420.data();
    // Copies pw bytes from each row and advances by pw, dropping the stride padding.
    auto copy_plane = [&](const void* plane, std::ptrdiff_t stride, std::size_t pw, std::size_t ph) {
      for (std::size_t y = 0; y < ph; ++y, at += pw) {
        std::memcpy(at, static_cast<const std::uint8_t*>(plane) + static_cast<std::ptrdiff_t>(y) * stride, pw);
      }
    };
    copy_plane(picture.data[0], picture.stride[0], w, h);
    copy_plane(picture.data[1], picture.stride[1], (w + 1) / 2, (h + 1) / 2);
    // dav1d keeps one stride for both chroma planes, stride[1].
    copy_plane(picture.data[2], picture.stride[1], (w + 1) / 2, (h + 1) / 2);
  }
  dav1d_picture_unref(&picture);
  return out;
}

}  // namespace velto::test
