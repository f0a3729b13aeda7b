#pragma once
// Real encoded media for tests (never linked into the program): the moving
// test picture as H.264 or AV1 and a sine tone as Opus. The encoders draw
// their own pictures; each object is used from one thread at a time.
// SVT-AV1 writes its configuration to stderr ("Svt[info]: ...") each time an
// encoder is made.

#include "tests/support/media/encoded_frame.hpp"
#include "tests/support/media/test_av1_encoder.hpp"
#include "tests/support/media/test_h264_encoder.hpp"
#include "tests/support/media/test_opus_source.hpp"
#include "tests/support/media/test_picture.hpp"
