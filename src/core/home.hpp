#pragma once
#include <filesystem>

#include "core/message.hpp"

namespace tandrel::core {

// HOME when set and not empty, else the real user's entry in the account
// database. Every client's configuration is found from here.
Result<std::filesystem::path> home_directory();

}  // namespace tandrel::core
