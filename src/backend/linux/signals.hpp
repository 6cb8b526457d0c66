#pragma once
// One listed process of the client's family, and the signals it is sent:
// terminate is SIGTERM, force_terminate SIGKILL, and it is terminated once it
// is gone or a zombie. The object stays bound to the process it was listed
// for: a pid taken over by another process is never signalled.
#include <sys/types.h>

#include <string>

#include "core/os/workspace.hpp"

namespace tandrel::backend::linux_ {

class LinuxProcess final : public core::os::RunningApplication {
public:
    // `start_time` from /proc/PID/stat when it was listed; `bundle_id` is the
    // identifier of the application for a main instance, empty for a helper.
    LinuxProcess(pid_t pid, unsigned long long start_time, std::string path, std::string bundle_id)
        : pid_(pid), start_time_(start_time), path_(std::move(path)), bundle_id_(std::move(bundle_id)) {}

    std::optional<std::string> bundle_path() const override { return path_; }
    std::string bundle_identifier() const override { return bundle_id_; }
    std::int64_t process_identifier() const override { return pid_; }

    bool is_terminated() override;
    void terminate() override;
    void force_terminate() override;

private:
    void send(int sig);

    pid_t pid_;
    unsigned long long start_time_;
    std::string path_;
    std::string bundle_id_;
};

}  // namespace tandrel::backend::linux_
