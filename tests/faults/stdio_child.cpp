/*
 * Runs a program with pipes on its standard input and output and a temporary file for its standard
 * error, and lets a test talk to it in lines. A reader thread splits the output into lines, parses
 * them and appends them to answers_ under mutex_, where line() and answer() wait on arrived_.
 * Requests go out on the caller's thread. finish() closes the input, reaps the child and joins the
 * reader, so the full output is best read after it.
 */
#include "faults/stdio_child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace tandrel::test {

namespace {

// Inherited entries that an override names are dropped first, so that no name appears twice: with
// PATH overridden, the old PATH=... is skipped and the new one appended.
std::vector<std::string> environment_with(const std::map<std::string, std::string>& overrides) {
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        auto eq = entry.find('=');
        if (eq != std::string::npos && overrides.count(entry.substr(0, eq))) continue;
        out.push_back(std::move(entry));
    }
    for (const auto& [name, value] : overrides) out.push_back(name + "=" + value);
    return out;
}

}  // namespace

StdioChild::StdioChild(const std::string& program, const std::map<std::string, std::string>& env,
                       const std::vector<std::string>& options) {
    // A child that dies must fail a write, not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    // O_CLOEXEC keeps the parent's ends out of the child; dup2 clears the flag on 0 and 1. A child
    // holding the write end of its own input would never see it end.
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    char path[] = "/tmp/nurelo-stderr-XXXXXX";
    int err = ::mkstemp(path);
    if (err < 0) throw std::runtime_error("mkstemp");
    stderr_path_ = path;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);

    std::vector<std::string> envs = environment_with(env);
    // These pointers lead into the strings of envs, which must stay unchanged until the spawn; the
    // same goes for argv and args.
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args{program, "--stdio"};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = ::posix_spawn(&pid_, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
    // The child's ends are closed here whether or not it started: while the parent held in[0],
    // writing to a dead child would not fail.
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err);
    // posix_spawn returns its error number, so strerror gets rc and not errno.
    if (rc != 0) {
        ::close(in[1]);
        ::close(out[0]);
        throw std::runtime_error("cannot start " + program + ": " + std::strerror(rc));
    }
    in_ = in[1];
    out_ = out[0];
    reader_ = std::thread([this] { read_loop(); });
}

StdioChild::~StdioChild() {
    if (!status_) finish(10s);
    // If running() already saw the exit, finish was skipped and the reader may still be going;
    // destroying a joinable thread would terminate the test process.
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (out_ >= 0) ::close(out_);
    ::unlink(stderr_path_.c_str());
}

void StdioChild::read_loop() {
    std::string pending;
    char buffer[1 << 16];
    for (;;) {
        // The client that the child launches inherits this pipe and keeps it
        // open: the end of the child, not of the pipe, ends the reading.
        pollfd p{out_, POLLIN, 0};
        int ready = ::poll(&p, 1, 50);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0) {
            // stop_ counts only after 50 ms of silence, so output already in the pipe is still
            // read.
            if (stop_) break;
            continue;
        }
        ssize_t n = ::read(out_, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Only the new bytes can hold a line's end: a long answer arrives in
        // many pieces, and rescanning it for each would take minutes.
        const std::size_t seen = pending.size();
        pending.append(buffer, static_cast<std::size_t>(n));
        // With `{"id"` pending and `:1}`, a newline and `{"` arriving, the search starts at 5 and
        // finds the newline at 8; bytes 0 to 7 are parsed, start becomes 9, and `{"` stays
        // pending.
        std::size_t start = 0;
        std::vector<Arrival> got;
        for (std::size_t nl, from = seen; (nl = pending.find('\n', from)) != std::string::npos; start = from = nl + 1) {
            // Without exceptions, a line that is not JSON becomes a discarded value, which still
            // counts as an arrival; a throw would leave the thread and end the test.
            json line = json::parse(pending.begin() + static_cast<std::ptrdiff_t>(start),
                                    pending.begin() + static_cast<std::ptrdiff_t>(nl), nullptr, false);
            got.push_back({std::move(line), std::chrono::steady_clock::now()});
        }
        // Parsing is done before the lock is taken, so a long answer does not hold up the waiting
        // callers.
        std::lock_guard g(mutex_);
        raw_.append(buffer, static_cast<std::size_t>(n));
        pending.erase(0, start);
        for (auto& a : got) answers_.push_back(std::move(a));
        arrived_.notify_all();
    }
    std::lock_guard g(mutex_);
    // Wakes waiters early: no further line can come, so they need not sit out their timeout.
    closed_ = true;
    arrived_.notify_all();
}

void StdioChild::send_lines(const std::string& lines) {
    // A write may take only part of the bytes; the rest is offered again.
    std::string_view rest = lines;
    while (!rest.empty()) {
        ssize_t n = ::write(in_, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw std::runtime_error("the child no longer reads its input");
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

// dump() escapes newlines within strings, so a request is always one line.
void StdioChild::send(const json& request) { send_lines(request.dump() + "\n"); }

// `take` runs with mutex_ held, so it must not call this object's locking methods, and it may see
// the same line again after each wake. Passing an earlier lines_so_far() as `from` skips older
// lines.
std::optional<json> StdioChild::line(const std::function<bool(const json&)>& take, std::chrono::milliseconds timeout,
                                     std::size_t from) {
    std::unique_lock g(mutex_);
    std::optional<json> found;
    arrived_.wait_for(g, timeout, [&] {
        for (std::size_t i = from; i < answers_.size(); ++i)
            if (take(answers_[i].answer)) {
                found = answers_[i].answer;
                return true;
            }
        return closed_;
    });
    return found;
}

std::size_t StdioChild::lines_so_far() {
    std::lock_guard g(mutex_);
    return answers_.size();
}

std::optional<Arrival> StdioChild::answer(const json& id, std::chrono::milliseconds timeout) {
    std::unique_lock g(mutex_);
    std::optional<Arrival> found;
    arrived_.wait_for(g, timeout, [&] {
        // Answers are never removed and the first match wins, so a reused id yields the old answer
        // at once.
        for (const auto& a : answers_)
            if (a.answer.is_object() && a.answer.contains("id") && a.answer["id"] == id) {
                found = a;
                return true;
            }
        return closed_;
    });
    return found;
}

std::optional<json> StdioChild::call(const json& id, const std::string& cmd, const json& args,
                                     std::chrono::milliseconds timeout) {
    send(json{{"id", id}, {"cmd", cmd}, {"args", args}});
    auto a = answer(id, timeout);
    if (!a) return std::nullopt;
    return a->answer;
}

bool StdioChild::running() {
    if (status_) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // A child can be reaped only once, so its status is kept for later calls.
        status_ = status;
        return false;
    }
    return true;
}

std::optional<int> StdioChild::finish(std::chrono::milliseconds timeout) {
    if (in_ >= 0) {
        ::close(in_);
        // Marks the input as closed, so a second finish() does not close the descriptor again.
        in_ = -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The exit is checked before the deadline, so a child that has already ended gives its status
    // even with a zero timeout.
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            status_ = status;
            stop_ = true;
            if (reader_.joinable()) reader_.join();
            return std::nullopt;
        }
        std::this_thread::sleep_for(20ms);
    }
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    return status_;
}

long StdioChild::peak_kib() const {
    std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
    // A line such as "VmHWM:   5120 kB" gives 5120: stol skips the leading blanks and stops at the
    // unit.
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return 0;
}

void StdioChild::close_output() {
    // The reader must be gone before out_ is closed, since it polls that descriptor.
    stop_ = true;
    if (reader_.joinable()) reader_.join();
    if (out_ >= 0) ::close(out_);
    out_ = -1;
}

std::string StdioChild::standard_error() const {
    std::ifstream in(stderr_path_, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string StdioChild::standard_output() const {
    // Holds raw bytes, including a last line without its newline, which never reaches answers_.
    std::lock_guard g(mutex_);
    return raw_;
}

}  // namespace tandrel::test
