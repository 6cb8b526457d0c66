#pragma once
// The desktop facilities that client control needs: finding an installed
// application, listing and signalling its processes, launching it, and the
// clock it waits by. One implementation per operating system.
#include <memory>

namespace tandrel::client::platform {

class Workspace {
public:
    virtual ~Workspace() = default;
    // Filled in with the client-control work.
};

std::unique_ptr<Workspace> make_system_workspace();

}  // namespace tandrel::client::platform
