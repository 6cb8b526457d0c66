#pragma once
// Tests that use the keyring or the desktop they find run only inside the
// private world of tests/support/test-session.sh (a temporary HOME and XDG
// directories, a D-Bus session and keyring of its own), never in the user's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <string_view>

namespace tandrel::test {

// Empty when this process runs in that world with a keyring of the wanted
// kind ("unlocked", "locked", "none"); otherwise why not.
inline std::string private_world_unavailable(std::string_view keyring_kind) {
    const char* session = std::getenv("TANDREL_TEST_SESSION");
    if (!session || std::string_view(session) != "1")
        return "not inside tests/support/test-session.sh: these tests never touch a real keyring or desktop "
               "(run: tests/support/test-session.sh ctest ...)";
    const char* keyring = std::getenv("TANDREL_TEST_KEYRING");
    const std::string kind = keyring ? keyring : "";
    if (kind != keyring_kind) {
        const std::string_view option = keyring_kind == "none" ? " --no-keyring" : keyring_kind == "locked" ? " --locked" : "";
        return "needs a private world with keyring '" + std::string(keyring_kind) + "', this one has '" + kind +
               "' (tests/support/test-session.sh" + std::string(option) + ")";
    }
    return {};
}

// Skips the current test unless it runs in that world with a keyring of that kind.
#define REQUIRE_PRIVATE_WORLD(kind)                                                      \
    do {                                                                                 \
        if (auto why = ::tandrel::test::private_world_unavailable(kind); !why.empty())   \
            GTEST_SKIP() << why;                                                         \
    } while (0)

}  // namespace tandrel::test
