#include "common/bounded_map.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(BoundedMap, ReleasesTheLeastRecentlyUsedAndNeverReplacesAnEntry) {
  BoundedMap<std::string, int> m(3);
  std::optional<std::pair<const std::string, int>> out;
  for (int i = 0; i < 3; ++i) m.emplace(std::string(1, char('a' + i)), i, &out);
  EXPECT_FALSE(out);
  // A look-up and a repeated add are uses; a count is not.
  EXPECT_EQ(m.find("a")->second, 0);
  EXPECT_FALSE(m.emplace("c", 99).second);
  EXPECT_EQ(m.count("b"), 1u);
  // Order of use now c, a, b: each add releases the oldest.
  const std::pair<const char*, const char*> steps[] = {{"d", "b"}, {"e", "a"}, {"f", "c"}};
  for (const auto& [added, released] : steps) {
    SCOPED_TRACE(added);
    out.reset();
    EXPECT_TRUE(m.emplace(added, 7, &out).second);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->first, released);
    EXPECT_EQ(m.count(released), 0u);
    EXPECT_EQ(m.size(), 3u);
  }
  EXPECT_EQ(m.find("c"), m.end());
  EXPECT_EQ(m.at("d"), 7);
  EXPECT_THROW(m.at("a"), std::out_of_range);
  m.erase("d");
  m["g"] = 5;  // fills the freed place: nothing released
  EXPECT_EQ(m.count("e") + m.count("f") + m.count("g"), 3u);
}

}  // namespace
