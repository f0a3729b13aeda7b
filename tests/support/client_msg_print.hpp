#pragma once
// Readable gtest failure output for client messages: their wire text.

#include <ostream>

#include "core/client_msg.hpp"
#include "core/obs_queue.hpp"

namespace velto::core {

inline void PrintTo(const ClientMsg& msg, std::ostream* os) { *os << msg.to_json(); }
inline void PrintTo(const MergedObs& entry, std::ostream* os) { *os << entry.count << "x " << entry.msg.to_json(); }

}  // namespace velto::core
