/*
 * Checks how device names become tray labels: fit_label turns a name upper-case within a length
 * limit and falls back to THIS DEVICE, and sanitize_label maps each character on its own.
 */
#include "shell/popup/labels.hpp"

#include <gtest/gtest.h>

namespace nudgelet::shell {
namespace {

TEST(Labels, DeviceNamesBecomeUpperCaseLabels) {
  struct Case {
    std::string name;
    std::size_t limit;
    std::string label;
  };
  const std::vector<Case> cases{
      {"Living-room PC #2", 22, "LIVING-ROOM PC 2"},
      {"Ana's phone", 32, "ANA S PHONE"},
      {"\U0001F600\U0001F680", 22, "THIS DEVICE"},
      {"  \t  ", 22, "THIS DEVICE"},
      {"", 22, "THIS DEVICE"},
      {std::string(30, 'a'), 22, std::string(19, 'A') + "..."},
      {std::string(22, 'b'), 22, std::string(22, 'B')},
      {"caf\u00e9 _x.y_\nz", 32, "CAF _X.Y_ Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(fit_label(c.name, c.limit), c.label) << c.name;
}

TEST(Labels, SanitizeMapsEveryCharacterOnItsOwn) {
  EXPECT_EQ(sanitize_label("a-Z_0.9 \u00e9#\t"), "A-Z_0.9    ");
  EXPECT_EQ(sanitize_label("\xff"), " ");  // invalid bytes: one replacement character, one space
}

}  // namespace
}  // namespace nudgelet::shell
