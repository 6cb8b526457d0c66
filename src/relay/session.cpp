#include "relay/session.hpp"

namespace tandrel::relay {

namespace {
constexpr std::string_view kNotBuilt = "登录功能尚未完成。";
}


Result<Account> login(const Services&, AppState&, const std::string&, const std::string&, bool) {
    return err(kNotBuilt);
}
Result<std::optional<Account>> restore_session(const Services&, AppState&) { return err(kNotBuilt); }
Result<void> logout(const Services&, AppState&) { return err(kNotBuilt); }
Result<std::optional<storage::SavedCredentials>> get_saved_credentials(const Services&) { return err(kNotBuilt); }
Result<void> forget_saved_credentials(const Services&) { return err(kNotBuilt); }

}  // namespace tandrel::relay

namespace tandrel::storage {
void to_json(nlohmann::ordered_json& j, const SavedCredentials& c) {
    j = nlohmann::ordered_json{{"email", c.email}, {"password", c.password}};
}
}  // namespace tandrel::storage
