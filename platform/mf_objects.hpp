#pragma once
// The Media Foundation objects that travel between the encoder and its
// transform: attribute stores, media types, buffers, samples and events.
//
// Contract (as on Windows):
// - Objects are reference-counted (held by shared pointers); the last
//   holder releases one.
// - Attribute reads of a missing key fail with MF_E_ATTRIBUTENOTFOUND, of a
//   key holding another type with MF_E_INVALIDTYPE.
// - A locked buffer's memory stays valid until the matching unlock.
// - Sample times and durations are in units of 100 ns.

#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include "platform/d3d11.hpp"
#include "platform/dxgi_device_manager.hpp"
#include "platform/mf_types.hpp"
#include "platform/win_error.hpp"

namespace velto::platform {

// IMFAttributes.
class MfAttributes {
 public:
  virtual ~MfAttributes() = default;
  virtual std::expected<std::uint32_t, WinError> get_uint32(MfKey key) const = 0;
  virtual std::expected<std::uint64_t, WinError> get_uint64(MfKey key) const = 0;
  virtual std::expected<MfGuid, WinError> get_guid(MfKey key) const = 0;
  virtual std::expected<std::uint32_t, WinError> get_blob_size(MfKey key) const = 0;
  virtual std::expected<std::vector<std::uint8_t>, WinError> get_blob(MfKey key) const = 0;
  virtual std::expected<void, WinError> set_uint32(MfKey key, std::uint32_t value) = 0;
  virtual std::expected<void, WinError> set_uint64(MfKey key, std::uint64_t value) = 0;
  virtual std::expected<void, WinError> set_guid(MfKey key, MfGuid value) = 0;
  virtual std::expected<void, WinError> set_blob(MfKey key, std::vector<std::uint8_t> value) = 0;
};

// IMFMediaType: a set of attributes describing a stream.
class MfMediaType : public virtual MfAttributes {};

// What IMFMediaBuffer::Lock hands out.
struct LockedBuffer {
  std::uint8_t* data = nullptr;
  std::uint32_t max_length = 0;
  std::uint32_t current_length = 0;
};

// IMFMediaBuffer, and the parts of IMF2DBuffer and IMFDXGIBuffer the
// encoder uses on surface buffers.
class MfMediaBuffer {
 public:
  virtual ~MfMediaBuffer() = default;
  virtual std::expected<LockedBuffer, WinError> lock() = 0;
  virtual std::expected<void, WinError> unlock() = 0;
  virtual std::expected<std::uint32_t, WinError> get_current_length() const = 0;
  // Fails with E_INVALIDARG beyond the maximum length.
  virtual std::expected<void, WinError> set_current_length(std::uint32_t length) = 0;
  virtual std::expected<std::uint32_t, WinError> get_max_length() const = 0;
  // IMF2DBuffer::GetContiguousLength; E_NOINTERFACE for a buffer that is
  // not two-dimensional.
  virtual std::expected<std::uint32_t, WinError> get_contiguous_length_2d() const = 0;
  // IMFDXGIBuffer::GetResource: the texture behind a surface buffer, null
  // for a memory buffer.
  virtual std::shared_ptr<D3d11Texture2D> dxgi_texture() const = 0;
};

// IMFSample.
class MfSample : public virtual MfAttributes {
 public:
  virtual std::expected<void, WinError> add_buffer(std::shared_ptr<MfMediaBuffer> buffer) = 0;
  virtual std::uint32_t buffer_count() const = 0;
  virtual std::expected<std::shared_ptr<MfMediaBuffer>, WinError> get_buffer_by_index(std::uint32_t index) const = 0;
  // The sample's data in one buffer: its only buffer itself, or a new one
  // holding the current bytes of all of them.
  virtual std::expected<std::shared_ptr<MfMediaBuffer>, WinError> convert_to_contiguous_buffer() = 0;
  virtual std::expected<void, WinError> set_sample_time(std::int64_t time) = 0;
  virtual std::expected<std::int64_t, WinError> get_sample_time() const = 0;
  virtual std::expected<void, WinError> set_sample_duration(std::int64_t duration) = 0;
  virtual std::expected<std::int64_t, WinError> get_sample_duration() const = 0;
};

// IMFMediaEvent.
class MfMediaEvent {
 public:
  virtual ~MfMediaEvent() = default;
  virtual std::expected<std::uint32_t, WinError> get_type() const = 0;
};

}  // namespace velto::platform
