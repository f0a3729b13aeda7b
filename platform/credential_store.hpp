#pragma once
// The user's credential store: one generic secret per target name.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace velto::platform {

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The secret stored under `target`; none when there is no entry.
  virtual std::expected<std::optional<std::string>, std::string> read(std::string_view target) = 0;
  // Stores `secret` under `target`, replacing an earlier entry.
  virtual std::expected<void, std::string> write(std::string_view target, std::string_view secret) = 0;
  // Removes the entry; a missing entry is no error.
  virtual std::expected<void, std::string> remove(std::string_view target) = 0;
};

// The user's store (the desktop's secret service on Linux). Where none runs,
// every call fails: nothing is ever kept in a plain file instead.
std::shared_ptr<CredentialStore> system_credential_store();

}  // namespace velto::platform
