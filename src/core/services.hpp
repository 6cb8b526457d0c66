#pragma once
// What a command reaches besides AppState: the build's settings, the runtime's
// pools and the operating-system facilities, each behind its own interface so
// tests can build a sandboxed world.

namespace tandrel::core {

namespace os {
class Keychain;   // core/os/keychain.hpp
class Workspace;  // core/os/workspace.hpp
}  // namespace os

struct Settings;
class Runtime;

struct Services {
    const Settings& settings;
    Runtime& runtime;
    os::Keychain& keychain;
    os::Workspace& workspace;
};

}  // namespace tandrel::core
