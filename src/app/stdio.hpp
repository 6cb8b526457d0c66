#pragma once
// Headless mode: one JSON request a line in, one JSON answer a line out,
// through the same dispatcher and state as the window.
#include <istream>
#include <ostream>

#include "app/dispatcher.hpp"

namespace tandrel::app {

// Returns when `in` ends and every answer has been written.
void serve_stdio(Dispatcher& dispatcher, std::istream& in, std::ostream& out);

}  // namespace tandrel::app
