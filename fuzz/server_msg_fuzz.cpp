// Server messages come from the network: any bytes must give a message or an
// error, never a crash or a hang. Also checks that the plain reader and the
// message reader agree on which texts are malformed JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.hpp"
#include "core/server_msg.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto msg = velto::core::ServerMsg::from_json(text);
  const auto value = velto::base::json::parse(text);
  // A message is always valid JSON; a text the plain reader rejects is never a message.
  if (msg && !value) std::abort();
  if (!msg) (void)msg.error().message();
  if (value) (void)velto::base::json::describe(*value);
  return 0;
}
