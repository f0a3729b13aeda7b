/*
 * Makes what the update tests need: an Ed25519 key pair through OpenSSL's EVP interface, whose
 * public key and signatures come out as lowercase hex, zip archives built entry by entry with
 * libarchive, and small file and SHA-256 helpers. The key lives behind an opaque pointer made in
 * the constructor and freed in the destructor, which is why copying is deleted.
 */
#include "tests/support/update_fixture.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>

#include <fstream>
#include <stdexcept>

#include <fmt/format.h>

namespace velto::test {

namespace {

// Two lowercase digits per byte, so the result is twice as long as the input: 32 bytes give 64
// digits.
std::string hex(const unsigned char* data, std::size_t size) {
  std::string out;
  for (std::size_t i = 0; i < size; ++i) out += fmt::format("{:02x}", data[i]);
  return out;
}

}  // namespace

Ed25519Key::Ed25519Key() {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  // Any failing step of key generation throws runtime_error instead of leaving a null key.
  if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_keygen(ctx, &key) != 1) {
    throw std::runtime_error("ed25519 keygen");
  }
  EVP_PKEY_CTX_free(ctx);
  key_ = key;
}

Ed25519Key::~Ed25519Key() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

std::string Ed25519Key::public_hex() const {
  unsigned char raw[32];
  std::size_t size = sizeof raw;
  // An Ed25519 public key is 32 bytes; the call sets size to the length it wrote, and only that
  // many bytes are turned into hex.
  EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(key_), raw, &size);
  return hex(raw, size);
}

std::string Ed25519Key::sign_hex(std::string_view message) const {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  unsigned char sig[64];
  std::size_t size = sizeof sig;
  // Ed25519 signs in one pass with no separate digest, hence the null digest in the init and the
  // single EVP_DigestSign call; the signature is 64 bytes.
  if (EVP_DigestSignInit(md, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_)) != 1 ||
      EVP_DigestSign(md, sig, &size, reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    throw std::runtime_error("ed25519 sign");
  }
  EVP_MD_CTX_free(md);
  return hex(sig, size);
}

void make_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
  archive* a = archive_write_new();
  archive_write_set_format_zip(a);
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK) throw std::runtime_error("zip open");
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    // A non-empty link target takes precedence over the directory flag; links get 0777 and
    // directories 0755, and only regular entries use the mode and a declared size.
    if (!e.link_target.empty()) {
      archive_entry_set_filetype(entry, AE_IFLNK);
      archive_entry_set_symlink(entry, e.link_target.c_str());
      archive_entry_set_perm(entry, 0777);
    } else if (e.directory) {
      archive_entry_set_filetype(entry, AE_IFDIR);
      archive_entry_set_perm(entry, 0755);
    } else {
      archive_entry_set_filetype(entry, AE_IFREG);
      archive_entry_set_perm(entry, e.mode);
      archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    }
    // Each header is written before its data, and entries appear in the archive in the order of
    // the vector.
    archive_write_header(a, entry);
    if (!e.content.empty()) archive_write_data(a, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // Reads the whole file byte for byte; a file that can't be opened gives an empty string.
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const std::filesystem::path& path, std::string_view content) {
  // Missing parent directories are made first.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[32];
  unsigned int size = 0;
  // SHA-256 gives 32 bytes, which become 64 hex digits.
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  return hex(digest, size);
}

}  // namespace velto::test
