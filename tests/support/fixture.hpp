#pragma once
// Reading fixtures under tests/fixtures/ whole, by their exact size, so no
// test silently runs on fewer bytes.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velto::test {

// The whole file; a missing file or a short read throws.
std::string read_fixture_text(std::string_view relative_path);
std::vector<std::byte> read_fixture(std::string_view relative_path);

// The file, which must be exactly `size` bytes long: otherwise the test
// fails and the result is empty.
std::vector<std::byte> read_fixture(std::string_view relative_path, std::size_t size);

}  // namespace velto::test
