#include "clients/codex.hpp"

namespace tandrel::codex {

namespace {
constexpr std::string_view kNotBuilt = "Codex 配置功能尚未完成。";
}

void to_json(relay::ordered_json& j, const EnableResult& r) {
    j = relay::ordered_json{{"balance", r.balance}, {"key_created", r.key_created}, {"key", r.key}};
    j["launch_error"] = r.launch_error ? relay::ordered_json(*r.launch_error) : relay::ordered_json(nullptr);
}

void to_json(relay::ordered_json& j, const ResetLoginResult& r) {
    j = relay::ordered_json::object();
    j["launch_error"] = r.launch_error ? relay::ordered_json(*r.launch_error) : relay::ordered_json(nullptr);
}

Result<EnableResult> enable_codex(const Services&, AppState&, std::int64_t, std::optional<std::int64_t>,
                                  const std::string&) {
    return err(kNotBuilt);
}

Result<ResetLoginResult> reset_chatgpt_login(const Services&) { return err(kNotBuilt); }

}  // namespace tandrel::codex
