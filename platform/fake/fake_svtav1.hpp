#pragma once
// A scriptable stand-in for the SVT-AV1 encoder library, for tests: the
// exports of the real library with its calling convention and records,
// behaving as version 1.4.1 does where the program depends on it (a packet
// comes out only after the next picture; requested picture types are not
// honoured; a stream that ends without a picture never finishes), and
// failing where a test asks it to.
//
// The library's functions carry no context of their own, so one FakeSvtAv1
// is the active one at a time: it installs itself when made and leaves when
// destroyed. Calls may come from any thread.

#include <EbSvtAv1Enc.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/fake/fake_libraries.hpp"

namespace velto::platform::fake {

// One picture or end-of-stream as the fake received it.
struct FakeSvtAv1Input {
  std::int64_t pts = 0;
  std::uint32_t pic_type = 0;
  std::uint32_t filled = 0;  // n_filled_len
  std::uint32_t flags = 0;
  bool private_data = false;    // p_app_private was set
  std::uint8_t first_luma = 0;  // the first byte of the Y plane (0 without a picture)
};

// What happened to one encoder instance.
struct FakeSvtAv1Record {
  std::vector<std::pair<std::string, std::string>> parameters;  // every parse_parameter call, in order
  std::vector<FakeSvtAv1Input> inputs;
  std::vector<bool> get_packet_done_flags;  // the third argument of each get_packet call
  bool set_parameter = false;
  bool initialized = false;
  bool eos = false;
  bool deinit = false;
  bool deinit_handle = false;
  // A deinit of a stream that had no picture before its end: 1.4.1 never returns from it.
  bool deinit_would_hang = false;
  std::size_t packets_out = 0;       // packets handed out (end of stream included)
  std::size_t packets_released = 0;  // of them, given back
  bool header_released = true;

  // The last value given for `name`, if any.
  std::optional<std::string> parameter(const std::string& name) const;
};

class FakeSvtAv1 {
 public:
  // The payload of the packet for picture `index` (0-based, per instance).
  using Payload = std::function<std::vector<std::uint8_t>(std::uint64_t index, bool key)>;

  FakeSvtAv1();
  ~FakeSvtAv1();
  FakeSvtAv1(const FakeSvtAv1&) = delete;
  FakeSvtAv1& operator=(const FakeSvtAv1&) = delete;

  // Every export of the library under its name; erase one to make it missing.
  FakeLibraries::Exports exports() const;

  // What svt_av1_get_version answers (none: a null pointer). "v1.4.1" at first.
  void set_version(std::optional<std::string> version);
  // parse_parameter of `name` fails with `code` (for every value, or only for `value`).
  void reject_parameter(std::string name, std::optional<std::string> value = std::nullopt,
                        EbErrorType code = EB_ErrorBadParameter);
  void fail_init_handle(EbErrorType code, bool null_handle = false);
  void fail_set_parameter(EbErrorType code);
  void fail_init(EbErrorType code);
  // The stream header handed out after init; none makes svt_av1_enc_stream_header fail.
  void set_stream_header(std::optional<std::vector<std::uint8_t>> header);
  void set_payload(Payload payload);
  // After `after` more successful calls, send_picture / get_packet fail with `code`.
  void fail_send_picture(EbErrorType code, std::size_t after = 0);
  void fail_get_packet(EbErrorType code, std::size_t after = 0);
  // After the end of stream, get_packet answers "empty" for ever.
  void set_endless_empty_after_eos(bool endless);
  // False: a packet is ready as soon as its picture is in.
  void set_hold_back(bool hold_back);

  std::vector<FakeSvtAv1Record> records() const;
  // Instances made and not yet freed with deinit_handle.
  std::size_t live_instances() const;

  // The stream header and the default payloads, for tests that compare.
  static std::vector<std::uint8_t> default_stream_header();
  static std::vector<std::uint8_t> default_payload(std::uint64_t index, bool key);

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace velto::platform::fake
