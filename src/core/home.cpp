/*
 * Takes the home directory from the environment or, failing that, from the account database.
 */
#include "core/home.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace tandrel::core {

namespace {
constexpr std::string_view kNoHome = "无法定位用户主目录。";
}  // namespace

core::Result<std::filesystem::path> home_directory() {
    if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);

    long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    int rc;
    // ERANGE means the entry did not fit, so the buffer doubles and the call is repeated, until it
    // reaches 1 MiB.
    while ((rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found)) == ERANGE &&
           buffer.size() < (1u << 20)) {
        buffer.resize(buffer.size() * 2);
    }
    // A user without an entry gives rc 0 and a null found, so both are checked.
    if (rc != 0 || !found || !found->pw_dir || !*found->pw_dir) return core::err(kNoHome);
    return std::filesystem::path(found->pw_dir);
}

}  // namespace tandrel::core
