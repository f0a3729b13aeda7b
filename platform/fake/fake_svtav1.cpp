/*
 * Stands in for the SVT-AV1 encoder library. exports() maps the library's function names to free
 * functions, which all reach one State through a global pointer that the constructor installs and
 * the destructor clears. Each encoder handle is an Instance keyed by the address of its component
 * and tied by index to a FakeSvtAv1Record, which outlives it for the test to inspect. Pictures
 * sent become packets in the instance's ready queue, by default one picture late; get_packet hands
 * them out and release_out_buffer takes them back, with both counted per record. The setters
 * change State under the same mutex the calls take.
 */
#include "platform/fake/fake_svtav1.hpp"

#include <atomic>
#include <cassert>
#include <charconv>
#include <cstring>
#include <deque>
#include <map>

namespace velto::platform::fake {

namespace {

// header.p_buffer points into data, so a Packet must not move once built; each is held through a
// unique_ptr for that reason.
struct Packet {
  EbBufferHeaderType header{};
  std::vector<std::uint8_t> data;
};

struct Instance {
  EbComponentType component{};  // first: the handle the library hands out points here
  std::size_t record = 0;
  // Stays at -2 until set_parameter parses a "keyint"; any value of zero or below makes picture 0
  // the only key picture.
  std::int64_t keyint = -2;
  std::uint64_t pictures = 0;
  std::deque<std::unique_ptr<Packet>> ready;
  std::optional<std::uint64_t> held;  // a picture whose packet waits for the next picture
};

}  // namespace

struct FakeSvtAv1::State {
  mutable std::mutex mutex;
  std::optional<std::string> version = "v1.4.1";
  // A rule for parse_parameter: with no value the name is rejected whatever value comes with it.
  struct Rejection {
    std::string name;
    std::optional<std::string> value;
    EbErrorType code;
  };
  std::vector<Rejection> rejections;
  EbErrorType init_handle_result = EB_ErrorNone;
  bool null_handle = false;
  EbErrorType set_parameter_result = EB_ErrorNone;
  EbErrorType init_result = EB_ErrorNone;
  std::optional<std::vector<std::uint8_t>> stream_header = default_stream_header();
  Payload payload = default_payload;
  // The error and how many calls pass before it; once the count is spent, every later call fails,
  // since it stays at zero.
  std::optional<std::pair<EbErrorType, std::size_t>> send_failure;
  std::optional<std::pair<EbErrorType, std::size_t>> get_packet_failure;
  bool endless_empty = false;
  bool hold_back = true;

  std::vector<FakeSvtAv1Record> records;
  std::map<EbComponentType*, std::unique_ptr<Instance>> instances;
  std::map<EbBufferHeaderType*, std::unique_ptr<Packet>> out;  // packets handed out
  // Each stream header handed out, with its record's index, so the release can mark the right
  // record.
  std::map<EbBufferHeaderType*, std::pair<std::unique_ptr<Packet>, std::size_t>> headers;

  Instance* find(EbComponentType* handle) {
    const auto it = instances.find(handle);
    return it == instances.end() ? nullptr : it->second.get();
  }

  // The packet of picture `index` of `instance`.
  void make_ready(Instance& instance, std::uint64_t index) {
    // 1.x reads "keyint" as the distance from one key frame to the next.
    const bool key = index == 0 || (instance.keyint > 0 && index % static_cast<std::uint64_t>(instance.keyint) == 0);
    // With keyint 3, pictures 0, 3 and 6 are key pictures; with keyint 0 or -2 only picture 0 is.
    auto packet = std::make_unique<Packet>();
    packet->data = payload(index, key);
    packet->header.size = sizeof(EbBufferHeaderType);
    packet->header.p_buffer = packet->data.data();
    packet->header.n_filled_len = static_cast<std::uint32_t>(packet->data.size());
    packet->header.n_alloc_len = packet->header.n_filled_len;
    // Both stamps are the picture's index in sending order, not the pts the input carried.
    packet->header.pts = packet->header.dts = static_cast<std::int64_t>(index);
    packet->header.pic_type = key ? EB_AV1_KEY_PICTURE : EB_AV1_INTER_PICTURE;
    instance.ready.push_back(std::move(packet));
  }
};

namespace {

// The exported functions get no pointer to the fake, so they find it through this single global.
std::atomic<FakeSvtAv1::State*> active{nullptr};

FakeSvtAv1::State& state() {
  auto* s = active.load();
  // Calling an export while no FakeSvtAv1 exists stops a debug build here.
  assert(s != nullptr && "no FakeSvtAv1 is active");
  return *s;
}

// With fail_send_picture(code, 2), the first two calls count 2 down to 0 and pass; the third and
// every later call fail with code.
bool countdown(std::optional<std::pair<EbErrorType, std::size_t>>& failure, EbErrorType& code) {
  if (!failure) return false;
  if (failure->second > 0) {
    --failure->second;
    return false;
  }
  code = failure->first;
  return true;
}

const char* fake_get_version() {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // The text lives in the state, as the real one lives in the library.
  return s.version ? s.version->c_str() : nullptr;
}

EbErrorType fake_init_handle(EbComponentType** handle, void* /*app_data*/, EbSvtAv1EncConfiguration* config) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // A planned error or null_handle both give a null handle; null_handle alone answers EB_ErrorNone
  // with it.
  if (s.init_handle_result != EB_ErrorNone || s.null_handle) {
    *handle = nullptr;
    return s.init_handle_result;
  }
  // The whole configuration is zeroed, so any field the program does not set stays zero.
  std::memset(config, 0, sizeof(EbSvtAv1EncConfiguration));
  config->enc_mode = 10;  // the library's own defaults, of which the program sets every one it needs
  auto instance = std::make_unique<Instance>();
  // Records are only appended, so this index stays valid for the life of the fake.
  instance->record = s.records.size();
  s.records.emplace_back();
  *handle = &instance->component;
  // The Instance lives in the map through its unique_ptr, so the component address handed out
  // stays valid until deinit_handle.
  s.instances.emplace(&instance->component, std::move(instance));
  return EB_ErrorNone;
}

EbErrorType fake_parse_parameter(EbSvtAv1EncConfiguration* /*config*/, const char* name, const char* value) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // The configuration block belongs to the newest instance: the program
  // configures one at a time, under its lifecycle lock.
  if (s.records.empty()) return EB_ErrorBadParameter;
  // The pair is recorded before the rejections are checked, so a rejected parameter still shows;
  // the first matching rejection decides the code.
  s.records.back().parameters.emplace_back(name, value);
  for (const auto& r : s.rejections) {
    if (r.name == name && (!r.value || *r.value == value)) return r.code;
  }
  return EB_ErrorNone;
}

EbErrorType fake_set_parameter(EbComponentType* handle, EbSvtAv1EncConfiguration* /*config*/) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  auto* instance = s.find(handle);
  if (instance == nullptr) return EB_ErrorInvalidComponent;
  // The handle is checked before a planned failure, so an unknown handle always answers
  // EB_ErrorInvalidComponent; a failure leaves set_parameter unmarked and keyint unread.
  if (s.set_parameter_result != EB_ErrorNone) return s.set_parameter_result;
  auto& record = s.records[instance->record];
  record.set_parameter = true;
  // parameter() gives the last value parsed under this name; text from_chars cannot read leaves
  // keyint as it was.
  if (const auto keyint = record.parameter("keyint")) {
    std::from_chars(keyint->data(), keyint->data() + keyint->size(), instance->keyint);
  }
  return EB_ErrorNone;
}

EbErrorType fake_init(EbComponentType* handle) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  auto* instance = s.find(handle);
  if (instance == nullptr) return EB_ErrorInvalidComponent;
  if (s.init_result != EB_ErrorNone) return s.init_result;
  s.records[instance->record].initialized = true;
  return EB_ErrorNone;
}

EbErrorType fake_stream_header(EbComponentType* handle, EbBufferHeaderType** out) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  auto* instance = s.find(handle);
  // An unknown handle and an unset stream header both answer EB_ErrorUndefined.
  if (instance == nullptr || !s.stream_header) return EB_ErrorUndefined;
  auto packet = std::make_unique<Packet>();
  packet->data = *s.stream_header;
  packet->header.size = sizeof(EbBufferHeaderType);
  packet->header.p_buffer = packet->data.data();
  packet->header.n_filled_len = static_cast<std::uint32_t>(packet->data.size());
  EbBufferHeaderType* key = &packet->header;
  *out = key;
  // Each request clears the flag and any release for the record sets it, so it reflects only the
  // latest event.
  s.records[instance->record].header_released = false;
  s.headers.emplace(key, std::pair{std::move(packet), instance->record});
  return EB_ErrorNone;
}

EbErrorType fake_stream_header_release(EbBufferHeaderType* header) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  const auto it = s.headers.find(header);
  // A header released twice, or never handed out, answers EB_ErrorBadParameter.
  if (it == s.headers.end()) return EB_ErrorBadParameter;
  s.records[it->second.second].header_released = true;
  s.headers.erase(it);
  return EB_ErrorNone;
}

EbErrorType fake_send_picture(EbComponentType* handle, EbBufferHeaderType* input) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  auto* instance = s.find(handle);
  if (instance == nullptr || input == nullptr) return EB_ErrorBadParameter;
  EbErrorType failure = EB_ErrorNone;
  // The countdown runs before the input is recorded, so a failed send leaves no entry in inputs.
  if (countdown(s.send_failure, failure)) return failure;
  auto& record = s.records[instance->record];
  FakeSvtAv1Input seen;
  seen.pts = input->pts;
  seen.pic_type = input->pic_type;
  seen.filled = input->n_filled_len;
  seen.flags = input->flags;
  seen.private_data = input->p_app_private != nullptr;
  if (input->p_buffer != nullptr) {
    // p_buffer is read as an EbSvtIOFormat, and only the first luma byte is kept.
    const auto* io = reinterpret_cast<const EbSvtIOFormat*>(input->p_buffer);
    if (io->luma != nullptr) seen.first_luma = io->luma[0];
  }
  record.inputs.push_back(seen);
  // End of stream flushes the held picture, then queues an end packet only when at least one
  // picture was sent and endless_empty is off; otherwise get_packet answers EB_NoErrorEmptyQueue
  // from then on.
  if ((input->flags & EB_BUFFERFLAG_EOS) != 0) {
    record.eos = true;
    if (instance->held) {
      s.make_ready(*instance, *instance->held);
      instance->held.reset();
    }
    if (!s.endless_empty && instance->pictures > 0) {
      auto end = std::make_unique<Packet>();
      end->header.size = sizeof(EbBufferHeaderType);
      end->header.flags = EB_BUFFERFLAG_EOS;
      end->header.pic_type = EB_AV1_INVALID_PICTURE;
      instance->ready.push_back(std::move(end));
    }
    return EB_ErrorNone;
  }
  // An end-of-stream input returned above, so only real pictures are counted and indexed.
  const std::uint64_t index = instance->pictures++;
  // With hold_back, after pictures 0 and 1 only packet 0 is ready; packet 1 waits for picture 2 or
  // the end of stream.
  if (s.hold_back) {
    if (instance->held) s.make_ready(*instance, *instance->held);
    instance->held = index;
  } else {
    s.make_ready(*instance, index);
  }
  return EB_ErrorNone;
}

EbErrorType fake_get_packet(EbComponentType* handle, EbBufferHeaderType** out, std::uint8_t done) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  *out = nullptr;
  auto* instance = s.find(handle);
  if (instance == nullptr) return EB_ErrorBadParameter;
  auto& record = s.records[instance->record];
  // The done flag is recorded before the planned failure and the empty check, so every call shows
  // in the record.
  record.get_packet_done_flags.push_back(done != 0);
  EbErrorType failure = EB_ErrorNone;
  if (countdown(s.get_packet_failure, failure)) return failure;
  if (instance->ready.empty()) return EB_NoErrorEmptyQueue;
  auto packet = std::move(instance->ready.front());
  instance->ready.pop_front();
  EbBufferHeaderType* key = &packet->header;
  *out = key;
  ++record.packets_out;
  // The packet stays owned by out until released; wrapper_ptr below holds the record index plus
  // one, so a null pointer never names a record.
  s.out.emplace(key, std::move(packet));
  // Remember whose packet it is, for the release count.
  (*out)->wrapper_ptr = reinterpret_cast<void*>(instance->record + 1);
  return EB_ErrorNone;
}

void fake_release_out_buffer(EbBufferHeaderType** packet) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  if (packet == nullptr || *packet == nullptr) return;
  const auto it = s.out.find(*packet);
  // A packet not found in out, such as one released twice, is not counted, but the caller's
  // pointer is still cleared.
  if (it != s.out.end()) {
    // Subtracting one undoes the offset set in get_packet; the bound check keeps a stray
    // wrapper_ptr from counting.
    const auto record = reinterpret_cast<std::uintptr_t>((*packet)->wrapper_ptr) - 1;
    if (record < s.records.size()) ++s.records[record].packets_released;
    s.out.erase(it);
  }
  *packet = nullptr;
}

EbErrorType fake_deinit(EbComponentType* handle) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  auto* instance = s.find(handle);
  if (instance == nullptr) return EB_ErrorInvalidComponent;
  auto& record = s.records[instance->record];
  record.deinit = true;
  // Flags a deinit on an instance that never got a picture; an end-of-stream input alone does not
  // count as one.
  if (instance->pictures == 0) record.deinit_would_hang = true;
  return EB_ErrorNone;
}

EbErrorType fake_deinit_handle(EbComponentType* handle) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  const auto it = s.instances.find(handle);
  if (it == s.instances.end()) return EB_ErrorInvalidComponent;
  s.records[it->second->record].deinit_handle = true;
  // Erasing frees the Instance with its ready queue and held picture; the record stays, and
  // packets already handed out stay in out.
  s.instances.erase(it);
  return EB_ErrorNone;
}

}  // namespace

// The last value parsed under the name wins; a name never parsed gives none.
std::optional<std::string> FakeSvtAv1Record::parameter(const std::string& name) const {
  std::optional<std::string> value;
  for (const auto& [n, v] : parameters) {
    if (n == name) value = v;
  }
  return value;
}

FakeSvtAv1::FakeSvtAv1() : state_(std::make_unique<State>()) {
  State* expected = nullptr;
  // Only installs when no other fake is active; otherwise the assert fires, and without it the
  // exports keep reaching the fake already installed.
  [[maybe_unused]] const bool installed = active.compare_exchange_strong(expected, state_.get());
  assert(installed && "only one FakeSvtAv1 may be active");
}

FakeSvtAv1::~FakeSvtAv1() {
  State* expected = state_.get();
  // Clears the global only when this fake's state is the one installed.
  active.compare_exchange_strong(expected, nullptr);
}

// Each function is cast to void*, so the caller must cast it back to the library's exact signature
// before calling.
FakeLibraries::Exports FakeSvtAv1::exports() const {
  return {
      {"svt_av1_get_version", reinterpret_cast<void*>(&fake_get_version)},
      {"svt_av1_enc_init_handle", reinterpret_cast<void*>(&fake_init_handle)},
      {"svt_av1_enc_parse_parameter", reinterpret_cast<void*>(&fake_parse_parameter)},
      {"svt_av1_enc_set_parameter", reinterpret_cast<void*>(&fake_set_parameter)},
      {"svt_av1_enc_init", reinterpret_cast<void*>(&fake_init)},
      {"svt_av1_enc_stream_header", reinterpret_cast<void*>(&fake_stream_header)},
      {"svt_av1_enc_stream_header_release", reinterpret_cast<void*>(&fake_stream_header_release)},
      {"svt_av1_enc_send_picture", reinterpret_cast<void*>(&fake_send_picture)},
      {"svt_av1_enc_get_packet", reinterpret_cast<void*>(&fake_get_packet)},
      {"svt_av1_enc_release_out_buffer", reinterpret_cast<void*>(&fake_release_out_buffer)},
      {"svt_av1_enc_deinit", reinterpret_cast<void*>(&fake_deinit)},
      {"svt_av1_enc_deinit_handle", reinterpret_cast<void*>(&fake_deinit_handle)},
  };
}

void FakeSvtAv1::set_version(std::optional<std::string> version) {
  std::lock_guard lock(state_->mutex);
  state_->version = std::move(version);
}

// Rejections are checked in the order added, so an earlier one for a name shadows later ones.
void FakeSvtAv1::reject_parameter(std::string name, std::optional<std::string> value, EbErrorType code) {
  std::lock_guard lock(state_->mutex);
  state_->rejections.push_back({std::move(name), std::move(value), code});
}

void FakeSvtAv1::fail_init_handle(EbErrorType code, bool null_handle) {
  std::lock_guard lock(state_->mutex);
  state_->init_handle_result = code;
  state_->null_handle = null_handle;
}

void FakeSvtAv1::fail_set_parameter(EbErrorType code) {
  std::lock_guard lock(state_->mutex);
  state_->set_parameter_result = code;
}

void FakeSvtAv1::fail_init(EbErrorType code) {
  std::lock_guard lock(state_->mutex);
  state_->init_result = code;
}

void FakeSvtAv1::set_stream_header(std::optional<std::vector<std::uint8_t>> header) {
  std::lock_guard lock(state_->mutex);
  state_->stream_header = std::move(header);
}

void FakeSvtAv1::set_payload(Payload payload) {
  std::lock_guard lock(state_->mutex);
  state_->payload = std::move(payload);
}

// Replaces any earlier plan, so the count starts afresh.
void FakeSvtAv1::fail_send_picture(EbErrorType code, std::size_t after) {
  std::lock_guard lock(state_->mutex);
  state_->send_failure = std::pair{code, after};
}

void FakeSvtAv1::fail_get_packet(EbErrorType code, std::size_t after) {
  std::lock_guard lock(state_->mutex);
  state_->get_packet_failure = std::pair{code, after};
}

void FakeSvtAv1::set_endless_empty_after_eos(bool endless) {
  std::lock_guard lock(state_->mutex);
  state_->endless_empty = endless;
}

void FakeSvtAv1::set_hold_back(bool hold_back) {
  std::lock_guard lock(state_->mutex);
  state_->hold_back = hold_back;
}

// A copy, so the test sees the records as they stand at this call.
std::vector<FakeSvtAv1Record> FakeSvtAv1::records() const {
  std::lock_guard lock(state_->mutex);
  return state_->records;
}

// Counts handles not yet given to deinit_handle; deinit alone does not remove one.
std::size_t FakeSvtAv1::live_instances() const {
  std::lock_guard lock(state_->mutex);
  return state_->instances.size();
}

std::vector<std::uint8_t> FakeSvtAv1::default_stream_header() {
  // A sequence header OBU (type 1, with a size field) of four payload bytes.
  return {0x0A, 0x04, 0x00, 0x00, 0x00, 0x42};
}

std::vector<std::uint8_t> FakeSvtAv1::default_payload(std::uint64_t index, bool /*key*/) {
  // An empty temporal delimiter, then a frame OBU (type 6) whose payload names the picture.
  return {0x12, 0x00, 0x32, 0x02, static_cast<std::uint8_t>(index), static_cast<std::uint8_t>(index >> 8)};
}

}  // namespace velto::platform::fake
