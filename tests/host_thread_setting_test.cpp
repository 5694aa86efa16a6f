#include "tool_runner/host_thread_setting.h"

#include <gtest/gtest.h>

namespace {

TEST(HostThreadSetting, OnlyAWholeNumberFromOneLimitsTheTools) {
    const struct {
        const char* text;
        std::optional<unsigned> threads;
    } cases[] = {
        {"4", 4u},
        {"4,2", 4u},
        {"1", 1u},
        {"64", 64u},
        {"0", std::nullopt},
        {"", std::nullopt},
        {" 4", std::nullopt},
        {"-1", std::nullopt},
        {"four", std::nullopt},
        {"4.5", std::nullopt},
        {"9999999", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(thread_setting_of(c.text), c.threads) << "\"" << c.text << "\"";
    }
}

}  // namespace
