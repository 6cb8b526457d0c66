#pragma once
// Headless mode: one JSON request a line in, one JSON answer a line out,
// through the same dispatcher and state as the window.
#include <cstddef>
#include <istream>
#include <ostream>

#include "app/dispatcher.hpp"

namespace tandrel::app {

// A request line longer than this is refused unread: real requests are a few
// hundred bytes.
inline constexpr std::size_t kMaxRequestLine = std::size_t{1} << 20;

// Returns when `in` ends and every answer has been written: true. Once an
// answer cannot be written (its reader has gone), no further line is read;
// it returns false when the requests already taken have ended. With `events`,
// the core's events are written too while it serves, each a line of its own
// between the answers: {"event": NAME, "data": VALUE}.
bool serve_stdio(Dispatcher& dispatcher, std::istream& in, std::ostream& out, bool events = false);

}  // namespace tandrel::app
