#include "app/stdio.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <mutex>
#include <string>

#include "app/bridge.hpp"

namespace tandrel::app {

namespace {

class Writer final : public Events {
public:
    explicit Writer(std::ostream& out) : out_(out) {}

    void begin() {
        std::lock_guard g(mutex_);
        ++pending_;
    }

    // Lines are written whole, one at a time, whatever thread answers. The
    // text is written in pieces, so that a long answer is not copied again.
    void answer(const nlohmann::json& id, Answer a) {
        const std::string head = "{\"id\":" + id.dump() + (a.ok ? ",\"ok\":" : ",\"error\":");
        if (!a.ok) a.body = json_string(std::move(a.body));
        std::lock_guard g(mutex_);
        if (out_) {
            out_ << head << a.body << "}\n" << std::flush;
            if (!out_) failed_ = true;
        }
        if (--pending_ == 0) idle_.notify_all();
    }

    void emit(std::string_view name, const nlohmann::ordered_json& data) override {
        nlohmann::ordered_json line = {{"event", std::string(name)}, {"data", data}};
        const std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        std::lock_guard g(mutex_);
        if (out_) {
            out_ << text << '\n' << std::flush;
            if (!out_) failed_ = true;
        }
    }

    // Whether a line could not be written: nobody reads them any more.
    bool failed() {
        std::lock_guard g(mutex_);
        return failed_;
    }

    void wait_idle() {
        std::unique_lock g(mutex_);
        idle_.wait(g, [&] { return pending_ == 0; });
    }

private:
    static std::string json_string(std::string s) {
        return nlohmann::json(std::move(s)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    }

    std::ostream& out_;
    std::mutex mutex_;
    std::condition_variable idle_;
    int pending_ = 0;
    bool failed_ = false;
};

bool blank(std::string_view line) { return line.find_first_not_of(" \t\r") == std::string_view::npos; }

enum class Line { read, too_long, end };

// One line without its end, at most kMaxRequestLine bytes of it; the rest of
// a longer line is read and dropped as it comes, never held.
Line read_line(std::istream& in, std::string& line) {
    line.clear();
    bool any = false, too_long = false, blank_so_far = true;
    std::array<char, 1 << 16> buffer;
    for (;;) {
        in.getline(buffer.data(), buffer.size());
        const auto got = static_cast<std::size_t>(in.gcount());
        const bool full = in.fail() && !in.eof() && got == buffer.size() - 1;
        const bool ended = !in.fail() && !in.eof();  // the newline was taken
        const std::size_t chars = ended ? got - 1 : got;
        any = any || got > 0;
        if (too_long || chars > kMaxRequestLine - line.size()) {
            // A long line of white space is a blank line like any other.
            blank_so_far = blank_so_far && blank(line) && blank(std::string_view(buffer.data(), chars));
            too_long = true;
            line.clear();
        } else {
            line.append(buffer.data(), chars);
        }
        if (full) {
            in.clear();
            continue;
        }
        if (!ended && !any) return Line::end;
        return too_long && !blank_so_far ? Line::too_long : Line::read;
    }
}

}  // namespace

bool serve_stdio(Dispatcher& dispatcher, std::istream& in, std::ostream& out, bool events) {
    Writer writer(out);
    if (events) dispatcher.events().listen(&writer);
    std::string line;
    for (Line got; !writer.failed() && (got = read_line(in, line)) != Line::end;) {
        if (got == Line::too_long) {
            writer.begin();
            writer.answer(nullptr, {false, std::string(kBadRequest)});
            continue;
        }
        if (blank(line)) continue;
        writer.begin();
        nlohmann::json id = nullptr;
        auto request = parse_message(line, &id);
        route(dispatcher, request, [&writer, id](Answer a) { writer.answer(id, std::move(a)); });
    }
    writer.wait_idle();
    if (events) dispatcher.events().listen(nullptr);
    return !writer.failed();
}

}  // namespace tandrel::app
