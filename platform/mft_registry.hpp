#pragma once
// The registration table behind MFTEnumEx and MFTEnum2 for the back ends
// that keep their own transforms: what each registered transform is and
// the enumeration rules that pick from them.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/encoder_transform.hpp"

namespace velto::platform {

struct MftRegistration {
  MfGuid category = MfGuid::CategoryVideoEncoder;
  bool hardware = false;  // hardware transforms are asynchronous
  bool async = false;     // an asynchronous software transform
  std::vector<MftTypeInfo> inputs;
  std::vector<MftTypeInfo> outputs;
  std::optional<AdapterLuid> adapter;  // hardware transforms: the adapter they run on
  std::shared_ptr<TransformActivate> activate;
};

// The activation objects that an enumeration with these arguments yields,
// as MFTEnumEx and MFTEnum2 choose them:
// - flags select kinds: MFT_ENUM_FLAG_SYNCMFT synchronous software ones,
//   MFT_ENUM_FLAG_ASYNCMFT asynchronous software ones, MFT_ENUM_FLAG_HARDWARE
//   hardware ones; no kind flag at all means synchronous ones only;
// - a given input or output type must be among the registration's types;
// - an adapter LUID keeps only the hardware transforms of that adapter;
// - with MFT_ENUM_FLAG_SORTANDFILTER hardware ones come first; otherwise,
//   and within each group, the order of registration holds.
std::vector<std::shared_ptr<TransformActivate>> match_transforms(const std::vector<MftRegistration>& registry,
                                                                 MfGuid category, std::uint32_t flags,
                                                                 const std::optional<MftTypeInfo>& input,
                                                                 const std::optional<MftTypeInfo>& output,
                                                                 std::optional<AdapterLuid> adapter);

}  // namespace velto::platform
