#pragma once
// The Linux back end of library loading: dlopen and dlsym, stat, and
// /proc/self/exe for the program's own file.

#include <memory>

#include "platform/libraries.hpp"

namespace velto::platform::linux_backend {

std::shared_ptr<Libraries> make_dl_libraries();

}  // namespace velto::platform::linux_backend
