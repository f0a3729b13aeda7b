#include "tests/support/fixture.hpp"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace velto::test {

std::vector<std::byte> read_fixture(std::string_view relative, std::size_t size) {
  const auto path = source_dir() / "tests" / "fixtures" / relative;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "missing fixture " << path;
    return {};
  }
  std::vector<char> chars((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (chars.size() != size) {
    ADD_FAILURE() << "fixture " << path << " has " << chars.size() << " bytes, expected " << size;
    return {};
  }
  std::vector<std::byte> bytes(chars.size());
  for (std::size_t i = 0; i < chars.size(); ++i) bytes[i] = std::byte(static_cast<unsigned char>(chars[i]));
  return bytes;
}

}  // namespace velto::test
