/*
 * Streams an Error as its message text alone.
 */
#include "base/error.hpp"

#include <ostream>

namespace velto::base {

std::ostream& operator<<(std::ostream& out, const Error& error) { return out << error.message(); }

}  // namespace velto::base
