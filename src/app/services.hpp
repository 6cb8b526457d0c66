#pragma once
// What a command reaches besides AppState: the build's settings, the runtime's
// pools and the operating-system facilities, each behind its own interface so
// tests can build a sandboxed world.
namespace tandrel {

struct Settings;
class Runtime;
namespace storage { class Keychain; }
namespace client::platform { class Workspace; }

struct Services {
    const Settings& settings;
    Runtime& runtime;
    storage::Keychain& keychain;
    client::platform::Workspace& workspace;
};

}  // namespace tandrel
