#pragma once
// Starting a program that outlives us: by its absolute path and an argument
// vector (never through a shell), standard streams connected to nothing, in
// the current working folder, in a session of its own, and reaped so that it
// never lingers as a zombie of ours.

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace velto::platform {

// Returns once the program has been started (its exec succeeded); the
// system's error when it could not be.
std::expected<void, std::error_code> start_detached(const std::filesystem::path& program,
                                                    const std::vector<std::string>& args);

}  // namespace velto::platform
