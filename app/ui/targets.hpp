#pragma once
// The capture targets as the screen picker offers them.

#include <string>

#include "media/video.hpp"

namespace velto::ui {

// One entry of the capture-target list: a monitor ("Principal", "Tela 2", …)
// or a window (its title, or "sem nome").
struct CaptureTargetInfo {
  media::CaptureTarget target;
  std::string label;
  friend bool operator==(const CaptureTargetInfo&, const CaptureTargetInfo&) = default;
};

}  // namespace velto::ui
