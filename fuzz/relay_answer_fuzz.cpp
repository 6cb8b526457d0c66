// The relay's answers: envelope rules and every payload record, from an HTTP
// status and a body exactly as they arrive.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "relay/http.hpp"

using namespace tandrel;
using namespace tandrel::relay;

namespace {

constexpr long kStatuses[] = {200, 201, 204, 299, 0, 100, 199, 300, 301, 400, 401, 404, 500, 502, 503, 999};

// A failure outside 2xx is never a success, whatever the body says.
template <class T>
void check(long status, std::string_view body) {
    auto r = read_answer<T>(status, body);
    if (r && (status < 200 || status > 299)) __builtin_trap();
    if (!r && r.error().empty()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const long status = kStatuses[data[0] % std::size(kStatuses)];
    const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
    check<LoginResponse>(status, body);
    check<Account>(status, body);
    check<std::vector<AvailableGroup>>(status, body);
    check<KeyPage>(status, body);
    check<ApiKey>(status, body);
    return 0;
}
