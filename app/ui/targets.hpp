#pragma once
// The capture targets as the screen picker offers them: one entry is a
// monitor ("Principal", "Tela 2", …) or a window (its title), as the
// capture's target list makes them.

#include "media/targets.hpp"

namespace velto::ui {

using media::CaptureTargetInfo;

}  // namespace velto::ui
