// The one /proc/PID/stat reader: fields after the command name, whatever
// that name holds, and nothing from a text cut short.
#include "core/proc_stat.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tandrel::test::proc_stat_test {
namespace {

using namespace core;

// Fields 5..21 of a real line, between the parent and the start time.
constexpr std::string_view kMiddle = " 4242 4242 0 -1 4194304 1013 0 0 0 3 1 0 0 20 0 1 0 ";

TEST(ProcStat, ReadsStateParentAndStartTimeAfterTheLastParenthesis) {
    struct Case {
        std::string comm;
        char state;
    } cases[] = {
        {"(bash)", 'S'},
        {"(Web Content)", 'R'},
        {"(a) S 1 2 (b)", 'Z'},  // a name that looks like fields
        {"(two\nlines)", 'S'},
        {"()", 'X'},
    };
    for (const auto& c : cases) {
        const std::string text = "4242 " + c.comm + " " + c.state + " 17" + std::string(kMiddle) + "98765 8 9\n";
        const auto st = parse_proc_stat(text);
        ASSERT_TRUE(st) << c.comm;
        EXPECT_EQ(st->state, c.state) << c.comm;
        EXPECT_EQ(st->parent, 17) << c.comm;
        EXPECT_EQ(st->start_time, 98765u) << c.comm;
    }
}

TEST(ProcStat, RefusesATextThatIsNotOne) {
    const std::string whole = "4242 (bash) S 17" + std::string(kMiddle) + "98765\n";
    for (const std::string& text : {std::string(), std::string("4242 bash S 17 4242"), std::string("4242 (bash)"),
                                    std::string("4242 (bash) S"), std::string("4242 (bash) S x 1 2"),
                                    whole.substr(0, whole.find("98765"))})
        EXPECT_FALSE(parse_proc_stat(text)) << text;
}

#ifdef __linux__
TEST(ProcStat, ReadsALiveProcessAndNothingOnceItIsGone) {
    const auto self = proc_stat(getpid());
    ASSERT_TRUE(self);
    EXPECT_EQ(self->state, 'R');
    EXPECT_EQ(self->parent, getppid());
    EXPECT_GT(self->start_time, 0u);

    const pid_t child = fork();
    if (child == 0) _exit(0);
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_FALSE(proc_stat(child));
}

// A file that opens but whose read fails, as the stat file of a process that
// ends during the read does (ESRCH): nothing, not an exception.
TEST(ProcStat, AFailedReadIsNothing) {
    EXPECT_FALSE(proc_stat_at("/"));
    EXPECT_FALSE(proc_stat_at("/nonexistent/stat"));
}
#endif

}  // namespace
}  // namespace tandrel::test::proc_stat_test
