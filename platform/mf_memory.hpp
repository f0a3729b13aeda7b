#pragma once
// Media Foundation's objects kept in memory, for the back ends that have no
// Media Foundation of their own: attribute stores, media types, memory
// buffers and samples. They behave as the system's do (see mf_objects.hpp);
// an optional observer sees every call and may fail it, which is how the
// fake back end records and scripts them.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/mf_objects.hpp"

namespace velto::platform {

// Sees the calls of in-memory objects. `enter` gets the call's name (as
// "IMFSample::AddBuffer") and its text with arguments; a returned error
// makes the call fail with it before it does anything.
class MfCallObserver {
 public:
  virtual ~MfCallObserver() = default;
  virtual std::optional<WinError> enter(std::string_view call, std::string text) = 0;
};

namespace detail {
// The observer's answer for one call; the text is built only when there is an observer.
std::optional<WinError> observe(MfCallObserver* observer, std::string_view call,
                                const std::function<std::string()>& text);
}  // namespace detail

class MemoryAttributes : public virtual MfAttributes {
 public:
  explicit MemoryAttributes(std::shared_ptr<MfCallObserver> observer = nullptr) : observer_(std::move(observer)) {}
  MemoryAttributes(const MemoryAttributes&) = delete;
  MemoryAttributes& operator=(const MemoryAttributes&) = delete;

  std::expected<std::uint32_t, WinError> get_uint32(MfKey key) const override;
  std::expected<std::uint64_t, WinError> get_uint64(MfKey key) const override;
  std::expected<MfGuid, WinError> get_guid(MfKey key) const override;
  std::expected<std::uint32_t, WinError> get_blob_size(MfKey key) const override;
  std::expected<std::vector<std::uint8_t>, WinError> get_blob(MfKey key) const override;
  std::expected<void, WinError> set_uint32(MfKey key, std::uint32_t value) override;
  std::expected<void, WinError> set_uint64(MfKey key, std::uint64_t value) override;
  std::expected<void, WinError> set_guid(MfKey key, MfGuid value) override;
  std::expected<void, WinError> set_blob(MfKey key, std::vector<std::uint8_t> value) override;

  // Every attribute of `other` (a copy, as IMFAttributes::CopyAllItems).
  void copy_all_from(const MemoryAttributes& other);
  bool has(MfKey key) const;

 protected:
  MfCallObserver* observer() const { return observer_.get(); }
  const std::shared_ptr<MfCallObserver>& shared_observer() const { return observer_; }

 private:
  using Value = std::variant<std::uint32_t, std::uint64_t, MfGuid, std::vector<std::uint8_t>>;
  template <typename T>
  std::expected<T, WinError> get(MfKey key) const;
  std::expected<void, WinError> set(std::string_view call, MfKey key, Value value, const std::string& shown);

  std::shared_ptr<MfCallObserver> observer_;
  mutable std::mutex mutex_;
  std::map<MfKey, Value> values_;
};

class MemoryMediaType final : public MfMediaType, public MemoryAttributes {
 public:
  using MemoryAttributes::MemoryAttributes;
  // A new type holding the same attributes, reporting to the same observer.
  std::shared_ptr<MemoryMediaType> clone() const;
};

// A buffer of system memory, `max_length` bytes. As with the system's, the
// bytes start undefined: a picture buffer made for every frame is not
// cleared first.
class MemoryBuffer : public MfMediaBuffer {
 public:
  explicit MemoryBuffer(std::uint32_t max_length, std::shared_ptr<MfCallObserver> observer = nullptr);

  std::expected<LockedBuffer, WinError> lock() override;
  std::expected<void, WinError> unlock() override;
  std::expected<std::uint32_t, WinError> get_current_length() const override;
  std::expected<void, WinError> set_current_length(std::uint32_t length) override;
  std::expected<std::uint32_t, WinError> get_max_length() const override;
  std::expected<std::uint32_t, WinError> get_contiguous_length_2d() const override;
  std::shared_ptr<D3d11Texture2D> dxgi_texture() const override { return nullptr; }

  // The current bytes, without a lock (for the back ends' own reading).
  std::span<const std::uint8_t> bytes() const;

 protected:
  MfCallObserver* observer() const { return observer_.get(); }

 private:
  std::shared_ptr<MfCallObserver> observer_;
  std::unique_ptr<std::uint8_t[]> memory_;
  std::uint32_t max_length_ = 0;
  std::uint32_t current_length_ = 0;
  std::uint32_t locks_ = 0;
};

class MemorySample final : public MfSample, public MemoryAttributes {
 public:
  explicit MemorySample(std::shared_ptr<MfCallObserver> observer = nullptr) : MemoryAttributes(std::move(observer)) {}

  std::expected<void, WinError> add_buffer(std::shared_ptr<MfMediaBuffer> buffer) override;
  std::uint32_t buffer_count() const override;
  std::expected<std::shared_ptr<MfMediaBuffer>, WinError> get_buffer_by_index(std::uint32_t index) const override;
  std::expected<std::shared_ptr<MfMediaBuffer>, WinError> convert_to_contiguous_buffer() override;
  std::expected<void, WinError> set_sample_time(std::int64_t time) override;
  std::expected<std::int64_t, WinError> get_sample_time() const override;
  std::expected<void, WinError> set_sample_duration(std::int64_t duration) override;
  std::expected<std::int64_t, WinError> get_sample_duration() const override;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<MfMediaBuffer>> buffers_;
  std::optional<std::int64_t> time_;
  std::optional<std::int64_t> duration_;
};

// A media event of one type.
class MemoryMediaEvent final : public MfMediaEvent {
 public:
  explicit MemoryMediaEvent(std::uint32_t type) : type_(type) {}
  std::expected<std::uint32_t, WinError> get_type() const override { return type_; }

 private:
  std::uint32_t type_;
};

}  // namespace velto::platform
