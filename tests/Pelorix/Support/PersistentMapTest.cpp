#include "Pelorix/Support/PersistentMap.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

using namespace pelorix::sdk;

namespace {

using Map = PersistentMap<std::string, std::shared_ptr<int>>;
using Model = std::map<std::string, std::shared_ptr<int>>;

// Every entry, in order, with the same values (the same objects).
void expectSame(const Map& map, const Model& model) {
    ASSERT_EQ(map.size(), model.size());
    EXPECT_EQ(map.empty(), model.empty());
    auto it = map.begin();
    for (const auto& [key, value] : model) {
        ASSERT_TRUE(it != map.end());
        EXPECT_EQ(it->first, key);
        EXPECT_EQ(it->second, value);
        ++it;
    }
    EXPECT_TRUE(it == map.end());
}

std::string key(int n) { return "PA_" + std::to_string(n); }

}  // namespace

// A random mix of inserts, overwrites and erases (by key and by iterator) against std::map, with a
// copy kept every few hundred steps: each copy still holds what the map held when it was taken.
TEST(PersistentMap, FollowsAStdMapAndEarlierCopiesKeepTheirEntries) {
    std::mt19937 random(7);
    Map map;
    Model model;
    std::vector<std::pair<Map, Model>> copies;
    for (int step = 0; step < 20000; ++step) {
        const std::string k = key(static_cast<int>(random() % 600));
        const int op = static_cast<int>(random() % 4);
        auto value = std::make_shared<int>(step);
        if (op == 0) {
            EXPECT_EQ(map.insert(k, value), model.emplace(k, value).second);
        } else if (op == 1) {
            EXPECT_EQ(map.insert_or_assign(k, value), model.insert_or_assign(k, value).second);
        } else if (op == 2) {
            EXPECT_EQ(map.erase(k), model.erase(k));
        } else {
            auto it = map.find(k);
            auto modelIt = model.find(k);
            ASSERT_EQ(it == map.end(), modelIt == model.end());
            if (it != map.end()) {
                auto next = map.erase(it);
                auto modelNext = model.erase(modelIt);
                ASSERT_EQ(next == map.end(), modelNext == model.end());
                if (next != map.end()) EXPECT_EQ(next->first, modelNext->first);
            }
        }
        ASSERT_EQ(map.size(), model.size()) << "step " << step;
        EXPECT_EQ(map.count(k), model.count(k));
        if (step % 500 == 0) copies.emplace_back(map, model);
    }
    expectSame(map, model);
    for (const auto& [copy, then] : copies) expectSame(copy, then);
}

// Keys in ascending order are the worst case of a tree that does not balance itself: 200,000 of
// them still give a walk and lookups as shallow as the map promises (its iterator holds 64 levels).
TEST(PersistentMap, StaysBalancedUnderKeysInOrder) {
    PersistentMap<int, int> map;
    const int count = 200000;
    for (int i = 0; i < count; ++i) map.insert(i, i * 2);
    for (int i = 0; i < count; i += 2) map.erase(i);
    ASSERT_EQ(map.size(), static_cast<size_t>(count / 2));
    int expected = 1;
    for (const auto& [k, v] : map) {
        ASSERT_EQ(k, expected);
        ASSERT_EQ(v, expected * 2);
        expected += 2;
    }
    EXPECT_EQ(expected, count + 1);
    auto it = map.lower_bound(1000);
    ASSERT_TRUE(it != map.end());
    EXPECT_EQ(it->first, 1001);
    EXPECT_TRUE(map.find(1000) == map.end());
    EXPECT_EQ(map.at(99999), 199998);
}

TEST(PersistentMap, LooksUpAndConvertsLikeAStdMap) {
    auto a = std::make_shared<int>(1);
    auto b = std::make_shared<int>(2);
    Map map{{"PA_b", b}, {"PA_a", a}};
    EXPECT_EQ(map.at("PA_a"), a);
    EXPECT_THROW(map.at("PA_c"), std::out_of_range);
    EXPECT_TRUE(map.contains("PA_b"));
    EXPECT_FALSE(map.contains("PA_c"));
    EXPECT_TRUE(map.lower_bound("PA_c") == map.end());
    EXPECT_EQ(map.lower_bound("PA_")->first, "PA_a");
    Model model = map;
    EXPECT_EQ(model, (Model{{"PA_a", a}, {"PA_b", b}}));
    EXPECT_TRUE(Map(model) == map);
    Map other = map;
    other.insert_or_assign("PA_a", b);
    EXPECT_FALSE(other == map);
    EXPECT_EQ(map.at("PA_a"), a);
    other.clear();
    EXPECT_TRUE(other.empty());
    EXPECT_EQ(map.size(), 2u);
}
