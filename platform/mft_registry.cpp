/*
 * Picks matching transforms from a list of registrations: by category, by synchronous,
 * asynchronous or hardware kind, by an exact input and output type and, for hardware, by adapter.
 * It can then move hardware ahead of software. The registry is only read.
 */
#include "platform/mft_registry.hpp"

#include <algorithm>

namespace velto::platform {

std::vector<std::shared_ptr<TransformActivate>> match_transforms(const std::vector<MftRegistration>& registry,
                                                                 MfGuid category, std::uint32_t flags,
                                                                 const std::optional<MftTypeInfo>& input,
                                                                 const std::optional<MftTypeInfo>& output,
                                                                 std::optional<AdapterLuid> adapter) {
  constexpr std::uint32_t kinds = mft_enum_flag::syncmft | mft_enum_flag::asyncmft | mft_enum_flag::hardware;
  // With no kind flag set, only synchronous software transforms are wanted; flags of just
  // sortandfilter (0x40) become 0x41.
  if ((flags & kinds) == 0) flags |= mft_enum_flag::syncmft;
  const auto wanted = [&](const MftRegistration& r) {
    if (r.category != category) return false;
    // Hardware is tested first, so a hardware entry also marked async needs only the hardware
    // flag. Only hardware entries are checked against the adapter.
    if (r.hardware) {
      if ((flags & mft_enum_flag::hardware) == 0) return false;
      if (adapter && r.adapter != adapter) return false;
    } else if (r.async) {
      if ((flags & mft_enum_flag::asyncmft) == 0) return false;
    } else if ((flags & mft_enum_flag::syncmft) == 0) {
      return false;
    }
    if (input && std::ranges::find(r.inputs, *input) == r.inputs.end()) return false;
    if (output && std::ranges::find(r.outputs, *output) == r.outputs.end()) return false;
    return true;
  };
  std::vector<const MftRegistration*> picked;
  for (const auto& r : registry) {
    if (wanted(r)) picked.push_back(&r);
  }
  if (flags & mft_enum_flag::sortandfilter) {
    // Hardware entries move ahead and each group keeps its registry order: [software A, hardware
    // B, software C] becomes [B, A, C].
    std::ranges::stable_partition(picked, [](const MftRegistration* r) { return r->hardware; });
  }
  std::vector<std::shared_ptr<TransformActivate>> out;
  out.reserve(picked.size());
  for (const auto* r : picked) out.push_back(r->activate);
  return out;
}

}  // namespace velto::platform
