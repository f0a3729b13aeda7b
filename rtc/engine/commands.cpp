/*
 * Answers, by the event variant's index, whether a kind is blocking and which name the drop
 * warning prints for it.
 */
#include "rtc/engine/commands.hpp"

#include <array>

namespace velto::rtc::engine {

namespace {

// In kind order; the blocking kinds have no name.
constexpr std::array<std::string_view, std::variant_size_v<EngineEvent::Variant>> kKindNames = {
    "",           "",      "peer_joined", "peer_left",     "viewers", "audio",
    "connection", "stats", "bitrate",     "peer_isolated", "nat",     "log",
    "",           "",      "capture_gap",
};

}  // namespace

bool EngineEvent::is_blocking() const { return is<Starting>() || is<Joined>() || is<Error>() || is<Ended>(); }

// The table is indexed by value.index(), so adding or reordering alternatives in Variant needs the
// same change in kKindNames. Only the array's size follows the variant.
std::string_view EngineEvent::kind_name() const { return kKindNames[value.index()]; }

}  // namespace velto::rtc::engine
