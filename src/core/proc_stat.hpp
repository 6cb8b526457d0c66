#pragma once
// The one reader of /proc/PID/stat (Linux): a process's state, parent and
// start time, for the workspace's process families and signals, the
// first-paint report (this process's age) and the tests. Header-only and free of the project's
// libraries, so that the benchmark's floor program compiles it as it is.
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace tandrel::core {

struct ProcStat {
    char state = '?';
    pid_t parent = 0;
    unsigned long long start_time = 0;  // clock ticks since boot
};

// The fields of one stat text; nullopt when it is not one (cut short).
inline std::optional<ProcStat> parse_proc_stat(std::string_view text) {
    // The command name (field 2) is in parentheses and may hold anything,
    // ')', spaces and line breaks included; fields resume after the last ')'.
    const auto close = text.rfind(')');
    if (close == std::string_view::npos) return std::nullopt;
    std::istringstream rest{std::string(text.substr(close + 1))};
    ProcStat st;
    if (!(rest >> st.state >> st.parent)) return std::nullopt;
    // Fields 5..21 are not needed; the start time is field 22.
    std::string skipped;
    for (int field = 5; field <= 21; ++field)
        if (!(rest >> skipped)) return std::nullopt;
    if (!(rest >> st.start_time)) return std::nullopt;
    return st;
}

// The stat text at PATH; nullopt when it cannot be opened or read.
inline std::optional<ProcStat> proc_stat_at(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    // A process that ends while it is read fails the read (ESRCH), which the
    // file buffer throws; copied as a whole buffer it is a failed stream.
    std::ostringstream text;
    if (!(text << in.rdbuf())) return std::nullopt;
    return parse_proc_stat(text.str());
}

// nullopt once the process is gone, or going.
inline std::optional<ProcStat> proc_stat(pid_t pid) { return proc_stat_at("/proc/" + std::to_string(pid) + "/stat"); }

// Milliseconds since this process started; -1 when unknown.
inline long long milliseconds_since_start() {
    const auto self = proc_stat(getpid());
    if (!self) return -1;
    const auto start_ticks = static_cast<long long>(self->start_time);
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000 - start_ticks * 1000 / sysconf(_SC_CLK_TCK);
}

}  // namespace tandrel::core
