#include "app/stdio.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>

#include "app/bridge.hpp"

namespace tandrel::app {

namespace {

class Writer {
public:
    explicit Writer(std::ostream& out) : out_(out) {}

    void begin() {
        std::lock_guard g(mutex_);
        ++pending_;
    }

    // Lines are written whole, one at a time, whatever thread answers.
    void answer(const nlohmann::json& id, const Answer& a) {
        std::string line = "{\"id\":" + id.dump() + (a.ok ? ",\"ok\":" + a.body : ",\"error\":" + json_string(a.body)) + "}\n";
        std::lock_guard g(mutex_);
        out_ << line << std::flush;
        if (--pending_ == 0) idle_.notify_all();
    }

    void wait_idle() {
        std::unique_lock g(mutex_);
        idle_.wait(g, [&] { return pending_ == 0; });
    }

private:
    static std::string json_string(const std::string& s) {
        return nlohmann::json(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }

    std::ostream& out_;
    std::mutex mutex_;
    std::condition_variable idle_;
    int pending_ = 0;
};

bool blank(const std::string& line) { return line.find_first_not_of(" \t\r") == std::string::npos; }

}  // namespace

void serve_stdio(Dispatcher& dispatcher, std::istream& in, std::ostream& out) {
    Writer writer(out);
    std::string line;
    while (std::getline(in, line)) {
        if (blank(line)) continue;
        writer.begin();
        auto request = parse_message(line);
        nlohmann::json id = request.is_object() && request.contains("id") ? request["id"] : nlohmann::json(nullptr);
        route(dispatcher, request, [&writer, id](Answer a) { writer.answer(id, a); });
    }
    writer.wait_idle();
}

}  // namespace tandrel::app
