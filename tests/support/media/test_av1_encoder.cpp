#include "tests/support/media/test_av1_encoder.hpp"

#include <EbSvtAv1Enc.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/media/test_picture.hpp"

namespace velto::test {
namespace {

// One SVT-AV1 encoder instance, closed with end-of-stream so that its
// threads wind down cleanly.
class Session {
 public:
  explicit Session(const TestAv1Encoder::Options& o) {
    EbSvtAv1EncConfiguration c;
    std::memset(&c, 0, sizeof c);
    if (svt_av1_enc_init_handle(&handle_, nullptr, &c) != EB_ErrorNone) {
      handle_ = nullptr;
      throw std::runtime_error("svt_av1_enc_init_handle failed");
    }
    c.enc_mode = static_cast<std::int8_t>(o.preset);
    c.source_width = static_cast<std::uint32_t>(o.width);
    c.source_height = static_cast<std::uint32_t>(o.height);
    c.frame_rate_numerator = static_cast<std::uint32_t>(o.fps);
    c.frame_rate_denominator = 1;
    c.encoder_bit_depth = 8;
    c.encoder_color_format = EB_YUV420;
    c.pred_structure = SVT_AV1_PRED_LOW_DELAY_B;
    c.rate_control_mode = SVT_AV1_RC_MODE_CBR;
    c.target_bit_rate = static_cast<std::uint32_t>(o.kbps) * 1000u;
    // SVT counts the pictures between key frames.
    c.intra_period_length = o.keyint - 1;
    c.intra_refresh_type = SVT_AV1_KF_REFRESH;
    if (svt_av1_enc_set_parameter(handle_, &c) != EB_ErrorNone) {
      release_handle();
      throw std::runtime_error("svt_av1_enc_set_parameter refused the configuration");
    }
    if (svt_av1_enc_init(handle_) != EB_ErrorNone) {
      release_handle();
      throw std::runtime_error("svt_av1_enc_init failed");
    }
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  ~Session() {
    EbBufferHeaderType eos;
    std::memset(&eos, 0, sizeof eos);
    eos.size = sizeof eos;
    eos.flags = EB_BUFFERFLAG_EOS;
    if (svt_av1_enc_send_picture(handle_, &eos) == EB_ErrorNone) {
      // Packets still in flight come out before the end-of-stream one.
      for (;;) {
        EbBufferHeaderType* out = nullptr;
        if (svt_av1_enc_get_packet(handle_, &out, 1) != EB_ErrorNone || !out) break;
        const bool last = (out->flags & EB_BUFFERFLAG_EOS) != 0;
        svt_av1_enc_release_out_buffer(&out);
        if (last) break;
      }
    }
    svt_av1_enc_deinit(handle_);
    release_handle();
  }

  void send(I420Picture& picture, std::int64_t pts) {
    EbSvtIOFormat io;
    std::memset(&io, 0, sizeof io);
    io.luma = picture.y();
    io.cb = picture.u();
    io.cr = picture.v();
    // Strides in pixels, which for 8-bit samples are bytes.
    io.y_stride = static_cast<std::uint32_t>(picture.y_stride());
    io.cb_stride = io.cr_stride = static_cast<std::uint32_t>(picture.uv_stride());
    io.width = static_cast<std::uint32_t>(picture.width);
    io.height = static_cast<std::uint32_t>(picture.height);
    EbBufferHeaderType in;
    std::memset(&in, 0, sizeof in);
    in.size = sizeof in;
    in.p_buffer = reinterpret_cast<std::uint8_t*>(&io);
    in.n_filled_len = static_cast<std::uint32_t>(picture.data.size());
    in.pts = pts;
    in.pic_type = EB_AV1_INVALID_PICTURE;  // the encoder decides
    // SVT copies the picture before this returns.
    if (svt_av1_enc_send_picture(handle_, &in) != EB_ErrorNone) {
      throw std::runtime_error("svt_av1_enc_send_picture failed");
    }
  }

  // Waits for the oldest picture's packet; one picture must have been sent after it.
  std::pair<std::vector<std::uint8_t>, bool> receive() {
    EbBufferHeaderType* out = nullptr;
    if (svt_av1_enc_get_packet(handle_, &out, 1) != EB_ErrorNone || !out) {
      throw std::runtime_error("svt_av1_enc_get_packet failed");
    }
    std::vector<std::uint8_t> bytes(out->p_buffer, out->p_buffer + out->n_filled_len);
    const bool key = out->pic_type == EB_AV1_KEY_PICTURE;
    const bool eos = (out->flags & EB_BUFFERFLAG_EOS) != 0;
    svt_av1_enc_release_out_buffer(&out);
    if (eos || bytes.empty()) throw std::runtime_error("SVT-AV1 ended the stream");
    return {std::move(bytes), key};
  }

 private:
  void release_handle() {
    if (handle_) svt_av1_enc_deinit_handle(handle_);
    handle_ = nullptr;
  }

  EbComponentType* handle_ = nullptr;
};

}  // namespace

struct TestAv1Encoder::Impl {
  Options options;
  std::unique_ptr<Session> session;
  bool in_flight = false;  // one picture sent whose packet has not come out
  bool force_key = false;
  I420Picture picture;
  std::uint64_t index = 0;    // next picture to draw
  std::uint64_t written = 0;  // temporal units handed out

  void send_next() {
    draw_moving_picture(picture, index);
    session->send(picture, static_cast<std::int64_t>(index));
    ++index;
  }
};

TestAv1Encoder::TestAv1Encoder(Options options) : impl_(std::make_unique<Impl>()) {
  if (options.width < 64 || options.height < 64) throw std::invalid_argument("AV1 test encoder needs 64×64 or more");
  if (options.fps <= 0 || options.kbps <= 0 || options.keyint <= 0) {
    throw std::invalid_argument("AV1 test encoder needs a positive fps, kbps and keyint");
  }
  if (options.preset < 0 || options.preset > 13) throw std::invalid_argument("SVT-AV1 preset must be 0 to 13");
  impl_->picture = I420Picture(options.width, options.height);
  impl_->session = std::make_unique<Session>(options);
  impl_->options = std::move(options);
}

TestAv1Encoder::~TestAv1Encoder() = default;
TestAv1Encoder::TestAv1Encoder(TestAv1Encoder&&) noexcept = default;
TestAv1Encoder& TestAv1Encoder::operator=(TestAv1Encoder&&) noexcept = default;

EncodedFrame TestAv1Encoder::next() {
  auto& s = *impl_;
  // A session that has not had a picture yet starts with a key frame
  // anyway; re-creating it before its first picture hangs SVT-AV1 1.4.1.
  if (s.force_key && s.session && !s.in_flight) s.force_key = false;
  if (s.force_key || !s.session) {
    // Close first: two live encoders would double the threads for a moment.
    // A failed re-creation leaves no session, and the next call tries again.
    s.session.reset();
    s.session = std::make_unique<Session>(s.options);
    s.in_flight = false;
    s.force_key = false;
  }
  if (!s.in_flight) {
    s.send_next();
    s.in_flight = true;
  }
  s.send_next();
  auto [bytes, key] = s.session->receive();
  EncodedFrame frame{velto::base::Bytes(std::move(bytes)), key, video_frame_duration(s.written, s.options.fps)};
  ++s.written;
  return frame;
}

void TestAv1Encoder::force_keyframe() { impl_->force_key = true; }

}  // namespace velto::test
