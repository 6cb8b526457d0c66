#include "relay/keys.hpp"

namespace tandrel::relay {

namespace {
constexpr std::string_view kNotBuilt = "密钥功能尚未完成。";
}

Result<std::vector<AvailableGroup>> list_available_groups(const Services&, AppState&) { return err(kNotBuilt); }
Result<std::vector<AvailableKey>> list_group_keys(const Services&, AppState&, std::int64_t) { return err(kNotBuilt); }

}  // namespace tandrel::relay
