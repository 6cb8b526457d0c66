#include "clients/client/workspace.hpp"

namespace tandrel::client::platform {

namespace {
class LinuxWorkspace final : public Workspace {};
}  // namespace

std::unique_ptr<Workspace> make_system_workspace() { return std::make_unique<LinuxWorkspace>(); }

}  // namespace tandrel::client::platform
