/*
 * Loads fixture files whole and checks their size. The byte versions reuse the text reader, and
 * the sized one turns any error into a non-fatal test failure instead of an exception.
 */
#include "tests/support/fixture.hpp"

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace velto::test {

std::string read_fixture_text(std::string_view relative_path) {
  const auto path = source_dir() / "tests" / "fixtures" / relative_path;
  const auto size = std::filesystem::file_size(path);  // throws when missing
  std::string out(size, '\0');
  std::ifstream in(path, std::ios::binary);
  in.read(out.data(), static_cast<std::streamsize>(size));
  // peek finds no end of file when the file grew after file_size, so a longer file fails here as
  // well as a short read.
  if (!in || static_cast<std::uintmax_t>(in.gcount()) != size || in.peek() != std::ifstream::traits_type::eof()) {
    throw std::runtime_error("fixture not read whole: " + path.string());
  }
  return out;
}

std::vector<std::byte> read_fixture(std::string_view relative_path) {
  const auto text = read_fixture_text(relative_path);
  std::vector<std::byte> out(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) out[i] = static_cast<std::byte>(text[i]);
  return out;
}

std::vector<std::byte> read_fixture(std::string_view relative_path, std::size_t size) {
  std::vector<std::byte> bytes;
  try {
    bytes = read_fixture(relative_path);
  } catch (const std::exception& e) {
    // ADD_FAILURE lets the test go on, and the caller gets an empty vector; a 1000-byte file asked
    // for at 1024 bytes ends the same way.
    ADD_FAILURE() << e.what();
    return {};
  }
  if (bytes.size() != size) {
    ADD_FAILURE() << "fixture " << relative_path << " has " << bytes.size() << " bytes, expected " << size;
    return {};
  }
  return bytes;
}

}  // namespace velto::test
