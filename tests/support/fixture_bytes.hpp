#pragma once
// Reads a file under tests/fixtures/ whole, by its exact size: a short read
// or a missing file throws, so no test silently runs on fewer bytes.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace velto::test {

std::vector<std::byte> read_fixture(std::string_view relative_path);
std::string read_fixture_text(std::string_view relative_path);

}  // namespace velto::test
