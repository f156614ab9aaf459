#include "run/run_driver.h"

#include <gtest/gtest.h>

#include "platform/network.h"

namespace {

TEST(RunDriver, ResolvesAddressTextsWithoutALookUp) {
  struct Case {
    const char* destination;
    const char* dotted_text;
  };
  const Case cases[] = {
      {"198.18.0.1", "198.18.0.1"},
      {"198.18.1", "198.18.0.1"},       // short form: the last part fills 16 bits
      {"0xc6120001", "198.18.0.1"},     // hexadecimal
      {"0306.022.0.01", "198.18.0.1"},  // octal parts
  };
  for (const Case& c : cases) {
    DestinationAddress resolved;
    DestinationForm form = DestinationForm::NAME;
    ASSERT_TRUE(resolve_destination(c.destination, resolved, form)) << c.destination;
    EXPECT_EQ(form, DestinationForm::ADDRESS) << c.destination;
    EXPECT_EQ(resolved.dotted_text, c.dotted_text) << c.destination;
    EXPECT_EQ(resolved.address, platform::inet_addr(c.dotted_text)) << c.destination;
  }
}

TEST(RunDriver, BuildsTheBannerWholeInBothForms) {
  DestinationAddress resolved{platform::inet_addr("10.0.0.1"), "10.0.0.1"};
  std::string address_form = banner_command("10.0.0.1", resolved, DestinationForm::ADDRESS);
  EXPECT_EQ(address_form, "echo traceroute to 10.0.0.1:\n\n");
  EXPECT_EQ(address_form.size(), 30u);
  EXPECT_EQ(banner_command("10.1", resolved, DestinationForm::ADDRESS),
            "echo traceroute to 10.1:\n\n");
  EXPECT_EQ(banner_command("a.example", resolved, DestinationForm::NAME),
            "echo traceroute to a.example(10.0.0.1):\n\n");
  std::string long_name(10000, 'x');
  EXPECT_EQ(banner_command(long_name, resolved, DestinationForm::NAME),
            "echo traceroute to " + long_name + "(10.0.0.1):\n\n");
}

}  // namespace
