#include "relay/storage.hpp"

namespace tandrel::storage {

namespace {
// Placeholder until the Secret Service keychain lands: answers "no service".
class Unavailable final : public Keychain {
public:
    std::int32_t copy_matching(std::string_view, std::string_view, std::string&) override { return kNotAvailable; }
    std::int32_t add(std::string_view, std::string_view, std::string_view) override { return kNotAvailable; }
    std::int32_t update(std::string_view, std::string_view, std::string_view) override { return kNotAvailable; }
    std::int32_t remove(std::string_view, std::string_view) override { return kNotAvailable; }
};
}  // namespace

std::unique_ptr<Keychain> make_system_keychain() { return std::make_unique<Unavailable>(); }

}  // namespace tandrel::storage
