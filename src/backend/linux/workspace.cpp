// The Linux workspace: applications are desktop entries in the XDG data
// directories, running applications are processes from /proc. One job a file:
//   desktop_entry  finding the entry and what its Exec line runs on this disk
//   exec_line      reading an Exec line (pure string logic, the tables)
//   procfs         reading /proc
//   families       which processes are the client's: main instances and helpers
//   signals        terminate (SIGTERM), force_terminate (SIGKILL), is_terminated
//   launch         opening the entry through GIO
//   instance_lock  the app's single-instance lock (Chromium's SingletonLock)
//   restart_turn   one restart at a time among this user's programs
//   texts          the Linux words of the messages (the keychain's too)
// This file ties them to the Workspace interface.
#include "backend/linux/desktop_entry.hpp"
#include "backend/linux/families.hpp"
#include "backend/linux/instance_lock.hpp"
#include "backend/linux/launch.hpp"
#include "backend/linux/restart_turn.hpp"
#include "backend/linux/texts.hpp"
#include "core/os/workspace.hpp"

namespace tandrel::backend::linux_ {

using core::os::InstalledApp;
using core::os::Instance;
using core::os::LookupFailure;
using core::os::OpenOutcome;
using core::os::Wording;
using core::os::Workspace;

namespace {

class LinuxWorkspace final : public Workspace {
public:
    std::expected<std::shared_ptr<const InstalledApp>, LookupFailure> installed_app(std::string_view bundle_id) override {
        auto found = locate(bundle_id);
        if (!found) return std::unexpected(found.error());
        return std::make_shared<const LinuxInstalledApp>(std::move(*found));
    }

    std::string_view helper_folder() const override { return {}; }

    const Wording& wording() const override { return kLinuxWording; }

    // Most Linux users run the Codex CLI alone: its files are written
    // without a desktop app to restart.
    bool app_required() const override { return false; }

    bool instance_lock_held(const InstalledApp& app) override {
        const auto* client = dynamic_cast<const LinuxInstalledApp*>(&app);
        return client && linux_::instance_lock_held(instance_lock_path(), *client);
    }

    std::unique_ptr<core::os::RestartTurn> try_restart_turn() override { return linux_::try_restart_turn(); }
    core::os::RestartRecord restart_record() override { return linux_::restart_record(); }

    // The client's families only (families.hpp): /proc cannot tell a
    // process's bundle identifier, so a main instance carries the one its
    // application was found by, a helper none.
    std::vector<Instance> running_applications(const InstalledApp& app) override {
        const auto* client = dynamic_cast<const LinuxInstalledApp*>(&app);
        if (!client) return {};
        return families(*client);
    }

    OpenOutcome open_application(const InstalledApp& app) override {
        const auto* client = dynamic_cast<const LinuxInstalledApp*>(&app);
        if (!client) return OpenOutcome::failed;
        return launch(*client);
    }
};

}  // namespace

}  // namespace tandrel::backend::linux_

namespace tandrel::core::os {

std::unique_ptr<Workspace> make_system_workspace() { return std::make_unique<backend::linux_::LinuxWorkspace>(); }

}  // namespace tandrel::core::os
