// The Linux workspace: applications are desktop entries in the XDG data
// directories, running applications are processes from /proc. One job a file:
//   desktop_entry  finding the entry and what its Exec line runs on this disk
//   exec_line      reading an Exec line (pure string logic, the tables)
//   procfs         reading /proc
//   families       which processes are the client's: main instances and helpers
//   signals        terminate (SIGTERM), force_terminate (SIGKILL), is_terminated
//   launch         opening the entry through GIO
// This file ties them to the Workspace interface.
#include "backend/linux/desktop_entry.hpp"
#include "backend/linux/families.hpp"
#include "backend/linux/launch.hpp"
#include "clients/platform/workspace.hpp"

namespace tandrel::backend::linux_ {

using clients::platform::Application;
using clients::platform::Instance;
using clients::platform::LookupFailure;
using clients::platform::OpenOutcome;
using clients::platform::Wording;
using clients::platform::Workspace;

namespace {

constexpr Wording kLinuxWording{
    "未找到 Codex / ChatGPT 工作客户端，请先安装 Linux 版 Codex 客户端并打开一次。",
    "无法读取 Linux 客户端安装位置。",
    "无法启动客户端，请从应用程序菜单手动打开 ChatGPT / Codex。",
    "系统未能启动客户端，请从应用程序菜单手动打开 ChatGPT / Codex。",
};

class LinuxWorkspace final : public Workspace {
public:
    std::expected<Application, LookupFailure> application(std::string_view bundle_id) override {
        auto found = locate(bundle_id);
        if (!found) return std::unexpected(found.error());
        std::string folder = found->folder;
        return Application{std::move(folder), std::make_shared<const LinuxLocated>(std::move(*found))};
    }

    std::string_view helper_folder() const override { return {}; }

    const Wording& wording() const override { return kLinuxWording; }

    // The client's families only (families.hpp): /proc cannot tell a
    // process's bundle identifier, so a main instance carries the one its
    // application was located by, a helper none.
    std::vector<Instance> running_applications(const Application& app) override {
        const auto* client = dynamic_cast<const LinuxLocated*>(app.located.get());
        if (!client) return {};
        return families(*client, app.path);
    }

    OpenOutcome open_application(const Application& app) override {
        const auto* client = dynamic_cast<const LinuxLocated*>(app.located.get());
        if (!client) return OpenOutcome::failed;
        return launch(*client);
    }
};

}  // namespace

}  // namespace tandrel::backend::linux_

namespace tandrel::clients::platform {

std::unique_ptr<Workspace> make_system_workspace() { return std::make_unique<backend::linux_::LinuxWorkspace>(); }

}  // namespace tandrel::clients::platform
