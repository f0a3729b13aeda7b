#pragma once
// Reading a binary fixture from tests/fixtures by its exact size.

#include <cstddef>
#include <string_view>
#include <vector>

namespace velto::test {

// The bytes of tests/fixtures/<relative>; the test fails (and the result is
// empty) when the file is missing or not exactly `size` bytes long.
std::vector<std::byte> read_fixture(std::string_view relative, std::size_t size);

}  // namespace velto::test
