/*
 * Keeps Media Foundation attributes, media types, buffers and samples in memory. Most calls that
 * change or check state first go through an optional observer. The observer sees the call's name
 * and a formatted description, and it can make the call fail with its error before any state
 * changes. Descriptions are formatted only when an observer exists. Attributes keep typed values
 * in a mutex-guarded map. Buffers own a fixed block with a current length and a lock count.
 * Samples hold buffers plus an optional time and duration, and can join their buffers into one.
 */
#include "platform/mf_memory.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace velto::platform {

namespace detail {
// With no observer the text callback is never run, so the formatting cost is paid only while
// observed. Otherwise the observer's error, if any, aborts the caller.
std::optional<WinError> observe(MfCallObserver* observer, std::string_view call,
                                const std::function<std::string()>& text) {
  if (observer == nullptr) return std::nullopt;
  return observer->enter(call, text());
}
}  // namespace detail

namespace {

using detail::observe;

// These give the value text that the setters pass to the observer.
std::string shown(std::uint32_t v) { return fmt::format("{}", v); }
// 64-bit attributes are pairs almost always (frame size, frame rate): shown as high:low.
std::string shown(std::uint64_t v) { return fmt::format("{}:{}", high_uint32(v), low_uint32(v)); }
std::string shown(MfGuid v) { return std::string(name(v)); }
std::string shown(const std::vector<std::uint8_t>& v) { return fmt::format("{} bytes", v.size()); }

// Any type other than the first three is taken as the blob vector.
template <typename T>
constexpr std::string_view getter_name() {
  if constexpr (std::is_same_v<T, std::uint32_t>) return "IMFAttributes::GetUINT32";
  if constexpr (std::is_same_v<T, std::uint64_t>) return "IMFAttributes::GetUINT64";
  if constexpr (std::is_same_v<T, MfGuid>) return "IMFAttributes::GetGUID";
  return "IMFAttributes::GetBlob";
}

}  // namespace

template <typename T>
std::expected<T, WinError> MemoryAttributes::get(MfKey key) const {
  constexpr auto call = getter_name<T>();
  if (auto e = observe(observer(), call, [&] { return fmt::format("{}({})", call, name(key)); })) {
    return std::unexpected(*e);
  }
  std::lock_guard lock(mutex_);
  const auto it = values_.find(key);
  // A missing key gives attribute_not_found. A key stored as another type gives invalid_type: a
  // value set with SetUINT32 and read as 64 bits fails rather than converting.
  if (it == values_.end()) return std::unexpected(mf_error(mf_e::attribute_not_found));
  const auto* v = std::get_if<T>(&it->second);
  if (v == nullptr) return std::unexpected(mf_error(mf_e::invalid_type));
  return *v;
}

std::expected<std::uint32_t, WinError> MemoryAttributes::get_uint32(MfKey key) const { return get<std::uint32_t>(key); }
std::expected<std::uint64_t, WinError> MemoryAttributes::get_uint64(MfKey key) const { return get<std::uint64_t>(key); }
std::expected<MfGuid, WinError> MemoryAttributes::get_guid(MfKey key) const { return get<MfGuid>(key); }
std::expected<std::vector<std::uint8_t>, WinError> MemoryAttributes::get_blob(MfKey key) const {
  return get<std::vector<std::uint8_t>>(key);
}

std::expected<std::uint32_t, WinError> MemoryAttributes::get_blob_size(MfKey key) const {
  if (auto e = observe(observer(), "IMFAttributes::GetBlobSize",
                       [&] { return fmt::format("IMFAttributes::GetBlobSize({})", name(key)); })) {
    return std::unexpected(*e);
  }
  std::lock_guard lock(mutex_);
  const auto it = values_.find(key);
  if (it == values_.end()) return std::unexpected(mf_error(mf_e::attribute_not_found));
  const auto* v = std::get_if<std::vector<std::uint8_t>>(&it->second);
  if (v == nullptr) return std::unexpected(mf_error(mf_e::invalid_type));
  // Narrowed to 32 bits to match GetBlobSize's result type.
  return static_cast<std::uint32_t>(v->size());
}

std::expected<void, WinError> MemoryAttributes::set(std::string_view call, MfKey key, Value value,
                                                    const std::string& text) {
  if (auto e = observe(observer(), call, [&] { return fmt::format("{}({}, {})", call, name(key), text); })) {
    return std::unexpected(*e);
  }
  std::lock_guard lock(mutex_);
  // Replaces any earlier value under the key, whatever its type.
  values_[key] = std::move(value);
  return {};
}

std::expected<void, WinError> MemoryAttributes::set_uint32(MfKey key, std::uint32_t value) {
  // Without an observer the text stays empty, since observe never formats it.
  return set("IMFAttributes::SetUINT32", key, value, observer() ? shown(value) : std::string());
}
std::expected<void, WinError> MemoryAttributes::set_uint64(MfKey key, std::uint64_t value) {
  return set("IMFAttributes::SetUINT64", key, value, observer() ? shown(value) : std::string());
}
std::expected<void, WinError> MemoryAttributes::set_guid(MfKey key, MfGuid value) {
  return set("IMFAttributes::SetGUID", key, value, observer() ? shown(value) : std::string());
}
std::expected<void, WinError> MemoryAttributes::set_blob(MfKey key, std::vector<std::uint8_t> value) {
  // Formatted before the vector is moved into set.
  const auto text = observer() ? shown(value) : std::string();
  return set("IMFAttributes::SetBlob", key, std::move(value), text);
}

void MemoryAttributes::copy_all_from(const MemoryAttributes& other) {
  // Copying from itself would lock the same mutex twice, so it returns early. scoped_lock takes
  // both mutexes without deadlock.
  if (&other == this) return;
  std::scoped_lock lock(mutex_, other.mutex_);
  // Keys missing from the other set are dropped, not kept.
  values_ = other.values_;
}

bool MemoryAttributes::has(MfKey key) const {
  std::lock_guard lock(mutex_);
  return values_.contains(key);
}

// The copy shares this type's observer and takes a snapshot of its attributes.
std::shared_ptr<MemoryMediaType> MemoryMediaType::clone() const {
  auto copy = std::make_shared<MemoryMediaType>(shared_observer());
  copy->copy_all_from(*this);
  return copy;
}

// The block is left uninitialised; only bytes up to the current length are meant to be read.
MemoryBuffer::MemoryBuffer(std::uint32_t max_length, std::shared_ptr<MfCallObserver> observer)
    : observer_(std::move(observer)),
      memory_(std::make_unique_for_overwrite<std::uint8_t[]>(max_length)),
      max_length_(max_length) {}

std::expected<LockedBuffer, WinError> MemoryBuffer::lock() {
  if (auto e = observe(observer(), "IMFMediaBuffer::Lock", [] { return std::string("IMFMediaBuffer::Lock()"); })) {
    return std::unexpected(*e);
  }
  // Locks nest: each one needs its own unlock. The view covers the whole capacity and reports the
  // current length.
  ++locks_;
  return LockedBuffer{memory_.get(), max_length_, current_length_};
}

std::expected<void, WinError> MemoryBuffer::unlock() {
  if (auto e = observe(observer(), "IMFMediaBuffer::Unlock", [] { return std::string("IMFMediaBuffer::Unlock()"); })) {
    return std::unexpected(*e);
  }
  // An unlock without a matching lock fails with invalid_request.
  if (locks_ == 0) return std::unexpected(mf_error(mf_e::invalid_request));
  --locks_;
  return {};
}

// The length getters are not observed and cannot fail.
std::expected<std::uint32_t, WinError> MemoryBuffer::get_current_length() const { return current_length_; }

std::expected<void, WinError> MemoryBuffer::set_current_length(std::uint32_t length) {
  if (auto e = observe(observer(), "IMFMediaBuffer::SetCurrentLength",
                       [&] { return fmt::format("IMFMediaBuffer::SetCurrentLength({})", length); })) {
    return std::unexpected(*e);
  }
  // The length cannot pass the capacity: with 100 bytes, 101 gives invalid_arg.
  if (length > max_length_) return std::unexpected(mf_error(hresult::invalid_arg));
  current_length_ = length;
  return {};
}

std::expected<std::uint32_t, WinError> MemoryBuffer::get_max_length() const { return max_length_; }

std::expected<std::uint32_t, WinError> MemoryBuffer::get_contiguous_length_2d() const {
  // Always fails: this buffer has no 2D interface.
  return std::unexpected(mf_error(hresult::no_interface));
}

// Only the bytes up to the current length, not the whole capacity.
std::span<const std::uint8_t> MemoryBuffer::bytes() const {
  return std::span<const std::uint8_t>(memory_.get(), current_length_);
}

std::expected<void, WinError> MemorySample::add_buffer(std::shared_ptr<MfMediaBuffer> buffer) {
  if (auto e = observe(observer(), "IMFSample::AddBuffer", [] { return std::string("IMFSample::AddBuffer()"); })) {
    return std::unexpected(*e);
  }
  // Checked after the observer, so an observer error wins over a null buffer.
  if (!buffer) return std::unexpected(mf_error(hresult::pointer));
  std::lock_guard lock(mutex_);
  buffers_.push_back(std::move(buffer));
  return {};
}

std::uint32_t MemorySample::buffer_count() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::uint32_t>(buffers_.size());
}

std::expected<std::shared_ptr<MfMediaBuffer>, WinError> MemorySample::get_buffer_by_index(std::uint32_t index) const {
  std::lock_guard lock(mutex_);
  if (index >= buffers_.size()) return std::unexpected(mf_error(hresult::invalid_arg));
  return buffers_[index];
}

// No buffers gives unexpected. A single buffer is returned as is, without copying. Otherwise the
// lengths are summed in 64 bits to catch totals over 32 bits, counting an unreadable length as 0.
// Buffers of 3 and 5 bytes give one buffer with capacity and length 8.
std::expected<std::shared_ptr<MfMediaBuffer>, WinError> MemorySample::convert_to_contiguous_buffer() {
  if (auto e = observe(observer(), "IMFSample::ConvertToContiguousBuffer",
                       [] { return std::string("IMFSample::ConvertToContiguousBuffer()"); })) {
    return std::unexpected(*e);
  }
  std::lock_guard lock(mutex_);
  if (buffers_.empty()) return std::unexpected(mf_error(hresult::unexpected));
  if (buffers_.size() == 1) return buffers_.front();
  std::uint64_t total = 0;
  for (const auto& b : buffers_) total += b->get_current_length().value_or(0);
  if (total > UINT32_MAX) return std::unexpected(mf_error(hresult::out_of_memory));
  auto joined = std::make_shared<MemoryBuffer>(static_cast<std::uint32_t>(total));
  auto out = joined->lock();
  std::uint32_t at = 0;
  for (const auto& b : buffers_) {
    auto in = b->lock();
    if (!in) {
      joined->unlock();
      return std::unexpected(in.error());
    }
    // Each source's current length is appended at offset at, in the sample's buffer order.
    std::memcpy(out->data + at, in->data, in->current_length);
    at += in->current_length;
    b->unlock();
  }
  joined->unlock();
  joined->set_current_length(at);
  // The sample now holds the one joined buffer, as the system's does.
  buffers_.assign(1, joined);
  return joined;
}

std::expected<void, WinError> MemorySample::set_sample_time(std::int64_t time) {
  if (auto e = observe(observer(), "IMFSample::SetSampleTime",
                       [&] { return fmt::format("IMFSample::SetSampleTime({})", time); })) {
    return std::unexpected(*e);
  }
  std::lock_guard lock(mutex_);
  time_ = time;
  return {};
}

std::expected<std::int64_t, WinError> MemorySample::get_sample_time() const {
  std::lock_guard lock(mutex_);
  // A time that was never set reads as attribute_not_found, not as zero.
  if (!time_) return std::unexpected(mf_error(mf_e::attribute_not_found));
  return *time_;
}

std::expected<void, WinError> MemorySample::set_sample_duration(std::int64_t duration) {
  if (auto e = observe(observer(), "IMFSample::SetSampleDuration",
                       [&] { return fmt::format("IMFSample::SetSampleDuration({})", duration); })) {
    return std::unexpected(*e);
  }
  std::lock_guard lock(mutex_);
  duration_ = duration;
  return {};
}

std::expected<std::int64_t, WinError> MemorySample::get_sample_duration() const {
  std::lock_guard lock(mutex_);
  // As with the time, an unset duration fails instead of reading as zero.
  if (!duration_) return std::unexpected(mf_error(mf_e::attribute_not_found));
  return *duration_;
}

}  // namespace velto::platform
