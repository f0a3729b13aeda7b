/*
 * Keeps the program's credentials in the desktop's Secret Service through libsecret, one password
 * per target string, under one schema whose only attribute is that target. Each operation copies
 * the target into a NUL-terminated string for the variadic attribute list and calls the
 * synchronous libsecret function. A GError becomes a message through take_error, which also frees
 * it. system_credential_store hands every caller the same store.
 */
#include <libsecret/secret.h>

#include <string>

#include "platform/credential_store.hpp"

namespace velto::platform {

namespace {

// One generic secret per target name, as the Windows credential manager keeps them.
const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema built{};
    built.name = "app.velto.desktop.Credential";
    built.flags = SECRET_SCHEMA_NONE;
    built.attributes[0] = {"target", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return built;
  }();
  return &s;
}

// Frees the error it is given, so each GError must pass through here at most once. With a null
// error it returns `what` alone, e.g. "secret store" when storing fails without setting one.
std::string take_error(GError* error, std::string_view what) {
  std::string text(what);
  if (error) {
    text += ": ";
    text += error->message;
    g_error_free(error);
  }
  return text;
}

class SecretServiceStore final : public CredentialStore {
 public:
  std::expected<std::optional<std::string>, std::string> read(std::string_view target) override {
    const std::string t(target);
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "target", t.c_str(), nullptr);
    if (error) return std::unexpected(take_error(error, "secret lookup"));
    // No error and no secret means nothing is stored under this target, which reads as an empty
    // optional rather than a failure.
    if (!secret) return std::optional<std::string>();
    std::string out(secret);
    secret_password_free(secret);
    return std::optional<std::string>(std::move(out));
  }

  std::expected<void, std::string> write(std::string_view target, std::string_view secret) override {
    const std::string t(target);
    const std::string s(secret);
    GError* error = nullptr;
    const std::string label = "Velto " + t;
    // The label is what a keyring viewer shows; the lookup goes only by the "target" attribute.
    if (!secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), s.c_str(), nullptr, &error,
                                    "target", t.c_str(), nullptr)) {
      return std::unexpected(take_error(error, "secret store"));
    }
    return {};
  }

  std::expected<void, std::string> remove(std::string_view target) override {
    const std::string t(target);
    GError* error = nullptr;
    // The flag telling whether anything was cleared is not looked at, so removing a target with
    // nothing stored succeeds.
    secret_password_clear_sync(schema(), nullptr, &error, "target", t.c_str(), nullptr);
    if (error) return std::unexpected(take_error(error, "secret clear"));
    return {};
  }
};

}  // namespace

std::shared_ptr<CredentialStore> system_credential_store() {
  static const auto store = std::make_shared<SecretServiceStore>();
  return store;
}

}  // namespace velto::platform
