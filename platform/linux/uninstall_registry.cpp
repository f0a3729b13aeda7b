#include "platform/uninstall_registry.hpp"

namespace velto::platform {

namespace {

// Linux has no installer entry: the program was never installed that way.
class AbsentUninstallRegistry final : public UninstallRegistry {
 public:
  bool query_key(std::string_view) override { return false; }
  void set_display_version(std::string_view, std::string_view) override {}
};

}  // namespace

std::shared_ptr<UninstallRegistry> system_uninstall_registry() {
  static const auto registry = std::make_shared<AbsentUninstallRegistry>();
  return registry;
}

}  // namespace velto::platform
