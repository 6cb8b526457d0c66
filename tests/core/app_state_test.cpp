#include "core/app_state.hpp"

#include <gtest/gtest.h>

namespace tandrel::test::app_state_test {
namespace {

TEST(AppState, SlotStartsEmptyAndFollowsStoreAndClear) {
    core::AppState s;
    EXPECT_EQ(s.copy_token().error(), "请先登录。");
    ASSERT_TRUE(s.store_token("t1"));
    ASSERT_TRUE(s.store_token("t2"));
    EXPECT_EQ(*s.copy_token(), "t2");
    ASSERT_TRUE(s.clear_token());
    EXPECT_EQ(s.copy_token().error(), "请先登录。");
}

TEST(AppState, BrokenLockFailsEveryOperationForGood) {
    core::AppState s;
    ASSERT_TRUE(s.store_token("secret"));
    // Broken only after a successful store, so the errors below cannot come from an empty slot.
    s.mark_broken();
    EXPECT_EQ(s.copy_token().error(), "应用会话不可用。");
    EXPECT_EQ(s.store_token("other").error(), "应用会话不可用。");
    EXPECT_EQ(s.clear_token().error(), "应用会话不可用。");
    EXPECT_EQ(s.copy_token().error(), "应用会话不可用。");
}

}  // namespace
}  // namespace tandrel::test::app_state_test
