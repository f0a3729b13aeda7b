#pragma once
// What the update tests make for themselves: an Ed25519 key with its
// signatures, and zip archives.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace velto::test {

// A fresh Ed25519 key pair made with OpenSSL.
class Ed25519Key {
 public:
  Ed25519Key();
  ~Ed25519Key();
  Ed25519Key(const Ed25519Key&) = delete;
  Ed25519Key& operator=(const Ed25519Key&) = delete;
  // The raw public key, 64 lowercase hex digits.
  std::string public_hex() const;
  // The signature of `message`, 128 lowercase hex digits.
  std::string sign_hex(std::string_view message) const;

 private:
  void* key_;  // EVP_PKEY
};

struct ZipEntry {
  std::string name;
  std::string content{};
  unsigned mode = 0644;
  std::string link_target{};  // non-empty: a symbolic link
  bool directory = false;
};

// Writes a zip archive of `entries` in order.
void make_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries);

std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, std::string_view content);
std::string sha256_hex(std::string_view bytes);

}  // namespace velto::test
