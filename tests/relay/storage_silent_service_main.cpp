// The silent Secret Service as a program, for the window tests: owns the name
// on the session bus, prints "ready", and holds every call unanswered until
// its standard input closes.
#include <cstdio>
#include <iostream>
#include <string>

#include "storage_silent_service.hpp"

int main() {
    tandrel::test::SilentSecretService service(tandrel::test::SilentSecretService::SilentFrom::open_session);
    if (!service.owns_name()) {
        std::cerr << "silent-secret-service: the name org.freedesktop.secrets is taken or there is no bus\n";
        return 1;
    }
    std::cout << "ready" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}
