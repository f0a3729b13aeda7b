#pragma once
// The installer's uninstall entry under the current user, as the two runs of
// reg.exe see it ("query" and "add ... /v DisplayVersion").

#include <memory>
#include <string_view>

namespace velto::platform {

class UninstallRegistry {
 public:
  virtual ~UninstallRegistry() = default;
  // True when the key exists (reg.exe query ended with 0).
  virtual bool query_key(std::string_view key) = 0;
  // Sets the string value `DisplayVersion` of `key`; the outcome is not reported.
  virtual void set_display_version(std::string_view key, std::string_view version) = 0;
};

// On Linux there is no installer entry: the query always answers absent.
std::shared_ptr<UninstallRegistry> system_uninstall_registry();

}  // namespace velto::platform
