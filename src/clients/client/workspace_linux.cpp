#include "clients/client/workspace.hpp"

namespace tandrel::client::platform {

namespace {
// Filled in next: desktop entries through GIO and processes from /proc.
class LinuxWorkspace final : public Workspace {
public:
    std::expected<std::string, LookupFailure> application_path(std::string_view) override {
        return std::unexpected(LookupFailure::not_registered);
    }
    std::string_view helper_folder() const override { return {}; }
    std::vector<Instance> running_applications() override { return {}; }
    OpenOutcome open_application(const std::string&) override { return OpenOutcome::not_run; }
};
}  // namespace

std::unique_ptr<Workspace> make_system_workspace() { return std::make_unique<LinuxWorkspace>(); }

}  // namespace tandrel::client::platform
