#pragma once
// What a command reaches besides AppState: the build's settings, the runtime's
// pools and the operating-system facilities, each behind its own interface so
// tests can build a sandboxed world.
namespace tandrel::relay::storage { class Keychain; }
namespace tandrel::clients::platform { class Workspace; }

namespace tandrel::core {

struct Settings;
class Runtime;

struct Services {
    const Settings& settings;
    Runtime& runtime;
    relay::storage::Keychain& keychain;
    clients::platform::Workspace& workspace;
};

}  // namespace tandrel::core
