#include "relay/records.hpp"

namespace tandrel::relay {

void to_json(ordered_json& j, const Account& a) { j = ordered_json{{"email", a.email}, {"balance", a.balance}}; }

void to_json(ordered_json& j, const AvailableGroup& g) {
    j = ordered_json{{"id", g.id}, {"name", g.name}, {"platform", g.platform}};
}

void to_json(ordered_json& j, const AvailableKey& k) {
    j = ordered_json{{"id", k.id}, {"name", k.name}, {"preview", k.preview}};
}

}  // namespace tandrel::relay
