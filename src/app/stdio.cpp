#include "app/stdio.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

#include "app/args.hpp"
#include "core/json_nesting.hpp"

namespace tandrel::app {

namespace {

constexpr std::string_view kBadRequest = "请求必须是带有字符串 cmd 的 JSON 对象。";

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
        if (core::json_nesting(line) > core::kMaxJsonNesting) {
            writer.answer(nullptr, {false, std::string(kBadRequest)});
            continue;
        }
        auto request = nlohmann::json::parse(line, nullptr, false);
        nlohmann::json id = request.is_object() && request.contains("id") ? request["id"] : nlohmann::json(nullptr);
        if (!request.is_object() || !request.contains("cmd") || !request["cmd"].is_string()) {
            writer.answer(id, {false, std::string(kBadRequest)});
            continue;
        }
        std::string cmd = request["cmd"].get<std::string>();
        nlohmann::json args = request.contains("args") ? request["args"] : nlohmann::json::object();
        bool taken = dispatcher.dispatch(cmd, std::move(args), [&writer, id](Answer a) { writer.answer(id, a); });
        if (!taken) writer.answer(id, {false, not_found_error(cmd)});
    }
    writer.wait_idle();
}

}  // namespace tandrel::app
