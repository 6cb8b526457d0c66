#pragma once
// Warnings before the money or a client's key runs out: which conditions a
// refresh's figures show, and each one's alert once as it starts.
#include <set>
#include <string>
#include <vector>

#include "app/figures.hpp"

namespace tandrel::app {

// Below this balance the account is warned of.
inline constexpr double kLowBalance = 5.0;

struct Alert {
    std::string id;  // one a condition of one client: a later alert of the same id replaces it
    std::string title;
    std::string body;
};

class Warnings {
public:
    // The alerts of the conditions that begin with these figures; a condition
    // that has ended may begin again. With `quiet` the conditions are noted
    // and nothing is alerted: the user is looking at the figures already.
    std::vector<Alert> update(const Figures& figures, relay::Instant now, bool quiet);
    // Signed out: every condition ends.
    void reset() { active_.clear(); }

    static Alert session_ended();

private:
    std::set<std::string> active_;
};

}  // namespace tandrel::app
