#include "clients/claude.hpp"

namespace tandrel::claude {

void to_json(relay::ordered_json& j, const ConfigureClaudeResult& r) {
    j = relay::ordered_json{{"balance", r.balance}, {"key_created", r.key_created}, {"key", r.key}};
}

Result<ConfigureClaudeResult> configure_claude(const Services&, AppState&, std::int64_t, std::optional<std::int64_t>,
                                               const std::string&) {
    return err("Claude Code 配置功能尚未完成。");
}

}  // namespace tandrel::claude
