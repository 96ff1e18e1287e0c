/*
 * Checks that a state, its binding and copies of that binding share one stored value and that each
 * write requests a render, while a constant binding ignores writes.
 */
#include <gtest/gtest.h>

#include <optional>

#include "platform/declarativeui/Binding.h"
#include "platform/declarativeui/State.h"

namespace platform::declarativeui {
namespace {

TEST(StateBindingTest, WritesThroughABindingStoreTheValueAndRequestARender) {
    State<std::optional<int>> state;
    auto binding = state.projectedValue();
    auto copy = binding;
    EXPECT_EQ(binding.wrappedValue(), std::nullopt);
    binding.set(3);
    copy.set(3);  // equal values are written again, each a render request
    state.set(std::nullopt);
    EXPECT_EQ(state.wrappedValue(), std::nullopt);
    EXPECT_EQ(copy.wrappedValue(), std::nullopt);
    EXPECT_EQ(state.renderRequests(), 3u);
    // Two writes through bindings and one on the state itself; clearing the value counts like the
    // others.
    EXPECT_EQ(state.writes(), (std::vector<std::optional<int>>{3, 3, std::nullopt}));

    auto fixed = Binding<int>::constant(7);
    fixed.set(8);
    EXPECT_EQ(fixed.wrappedValue(), 7);
}

}  // namespace
}  // namespace platform::declarativeui
