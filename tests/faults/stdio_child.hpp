#pragma once
// `nurelo --stdio` as a child process: request lines in, answer lines out,
// every wait bounded so that a hang fails the test instead of stalling it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tandrel::test {

using json = nlohmann::json;
using namespace std::chrono_literals;

struct Arrival {
    json answer;
    std::chrono::steady_clock::time_point at;
};

class StdioChild {
public:
    // Starts `program --stdio` and `options` with the test's environment
    // plus `env`.
    StdioChild(const std::string& program, const std::map<std::string, std::string>& env,
               const std::vector<std::string>& options = {});
    ~StdioChild();  // closes standard input; kills the child if it lingers
    StdioChild(const StdioChild&) = delete;
    StdioChild& operator=(const StdioChild&) = delete;

    void send(const json& request);
    void send_lines(const std::string& lines);  // raw, several lines at once

    // The answer whose "id" equals `id`, or none when it has not come in time.
    std::optional<Arrival> answer(const json& id, std::chrono::milliseconds timeout);
    // The first line from the `from`th on that `take` takes (an answer or an
    // event), or none when none has come in time.
    std::optional<json> line(const std::function<bool(const json&)>& take, std::chrono::milliseconds timeout,
                             std::size_t from = 0);
    // How many lines have come so far.
    std::size_t lines_so_far();
    // Sends one request and waits for its answer.
    std::optional<json> call(const json& id, const std::string& cmd, const json& args,
                             std::chrono::milliseconds timeout = 30s);

    // Closes standard input and waits for the exit status (as waitpid gives
    // it); none when the child did not end in time (it is then killed).
    std::optional<int> finish(std::chrono::milliseconds timeout);
    bool running();
    int pid() const { return pid_; }
    // Peak resident memory of the child so far (VmHWM), in KiB; 0 once it
    // has ended or when unknown.
    long peak_kib() const;
    // The reader of the answers goes away: nothing more is read, and the
    // child's end of the pipe has no reader left.
    void close_output();

    std::string standard_error() const;
    std::string standard_output() const;  // everything read so far

private:
    void read_loop();

    int pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string stderr_path_;
    std::atomic<bool> stop_{false};
    std::thread reader_;
    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::string raw_;
    std::vector<Arrival> answers_;
    bool closed_ = false;
    std::optional<int> status_;
};

}  // namespace tandrel::test
