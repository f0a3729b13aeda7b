#pragma once
// Whether something exists at a fixed path, for probes that only ask
// whether a driver's file is installed.

#include <string_view>

namespace velto::platform {

// True when the metadata of the file-system entry at `path`, as written,
// can be read (a folder counts). A path with a drive letter ("C:\...")
// names nothing on a system without drives.
bool entry_exists(std::string_view path);

}  // namespace velto::platform
