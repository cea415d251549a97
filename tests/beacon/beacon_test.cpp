// lanbeacon's command line, description text and interface lookup.
#include "beacon/beacon.h"

#include <gtest/gtest.h>

#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Checks the description text, its file name, command line parsing and interface address lookup by
// calling the functions directly, without starting lanbeacon. The description tests split the text
// into lines with the helper below and compare either the whole list or single lines by index.
// Parsing is table driven: each ArgsCase becomes its own named test through the BeaconArgs suite.
// The lookup test needs a loopback interface that is up with its usual address.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(BeaconDescription, WithInterfaceIsTheNineteenLinesOfTheDevice) {
  const std::string text = beacon_description(1234, "X1", "eth0");
  // The friendlyName line has no leading tabs, unlike its neighbours; the comparison is exact, so
  // indenting it would fail the test.
  const std::vector<std::string> want = {
      "<?xml version=\"1.0\"?>",
      "<root xmlns=\"urn:schemas-upnp-org:device-1-0\">",
      "\t<specVersion>",
      "\t\t<major>1</major>",
      "\t\t<minor>0</minor>",
      "\t</specVersion>",
      "\t<device>",
      "\t\t<deviceType>urn:schemas-upnp-org:device:tvdevice:1</deviceType>",
      "\t\t<manufacturer>Quarrick Scientific Inc.</manufacturer>",
      "\t\t<manufacturerURL>http://www.quarrick.example/</manufacturerURL>",
      "\t\t<modelDescription>ORVA Camera</modelDescription>",
      "\t\t<modelName>ORVA</modelName>",
      "<friendlyName>ORVA - 1234</friendlyName>",
      "\t\t<UDN>uuid:ORVA-1234-X1_eth0</UDN>",
      "\t\t<serialNumber>1234</serialNumber>",
      "\t\t<modelNumber>X1</modelNumber>",
      "\t\t<presentationURL>/</presentationURL>",
      "\t</device>",
      "</root>",
  };
  EXPECT_EQ(lines_of(text), want);
  // Checked on the raw text because getline gives the same list of lines with or without a final
  // newline.
  EXPECT_NE(text.back(), '\n') << "the last line has no newline";
}

// A null interface drops the underscore as well as the name. The serial is the largest 16-bit
// value, which must print as an unsigned number.
TEST(BeaconDescription, WithoutInterfaceTheUdnHasNoSuffix) {
  const std::vector<std::string> lines = lines_of(beacon_description(65535, "ORVA5-2.4.1", nullptr));
  // The count is asserted first so that the indexes below stay in range: 12 is friendlyName, 13
  // the UDN and 15 modelNumber.
  ASSERT_EQ(lines.size(), 19u);
  EXPECT_EQ(lines[12], "<friendlyName>ORVA - 65535</friendlyName>");
  EXPECT_EQ(lines[13], "\t\t<UDN>uuid:ORVA-65535-ORVA5-2.4.1</UDN>");
  EXPECT_EQ(lines[15], "\t\t<modelNumber>ORVA5-2.4.1</modelNumber>");
}

// The model text is a peer's and the interface name the operator's: markup in either must stay text.
TEST(BeaconDescription, MarkupInModelOrInterfaceStaysText) {
  // The inputs hold all three escaped characters, and the model appears in two elements, so both
  // places are checked. The ampersand must be escaped once only: "&lt;" must not turn into
  // "&amp;lt;".
  const std::vector<std::string> lines = lines_of(beacon_description(7, "A<b>&c", "x>y"));
  ASSERT_EQ(lines.size(), 19u);
  EXPECT_EQ(lines[13], "\t\t<UDN>uuid:ORVA-7-A&lt;b&gt;&amp;c_x&gt;y</UDN>");
  EXPECT_EQ(lines[15], "\t\t<modelNumber>A&lt;b&gt;&amp;c</modelNumber>");
}

TEST(BeaconDescription, FileNameCarriesTheInterface) {
  EXPECT_EQ(beacon_desc_name("eth0"), "tvdevicedesc_eth0.xml");
  EXPECT_EQ(beacon_desc_name(nullptr), "tvdevicedesc.xml");
}

// One command line and its expected result. When rc is not 0 the remaining expectations are
// placeholders that Parse never compares.
struct ArgsCase {
  const char* legend;
  std::vector<std::string> args;  // after the program name
  int rc;
  BeaconMode mode;
  // Null here and in address means the option was not given; EXPECT_STREQ treats two nulls as
  // equal and a null as different from an empty string.
  const char* iface;
  const char* address;
  bool no_arguments;

  // googletest finds this by argument lookup and prints the legend for a failing case instead of
  // raw bytes.
  friend void PrintTo(const ArgsCase& c, std::ostream* os) { *os << c.legend; }
};

class BeaconArgs : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(BeaconArgs, Parse) {
  const ArgsCase& c = GetParam();
  // The strings own writable copies of the arguments. The pointers are taken only after the vector
  // is complete, since growing it could move the strings and leave them dangling.
  std::vector<std::string> store = {"lanbeacon"};
  store.insert(store.end(), c.args.begin(), c.args.end());
  std::vector<char*> argv;
  for (auto& s : store) argv.push_back(s.data());
  // Ends the array with null as a real argv does; the count passed below leaves it out.
  argv.push_back(nullptr);
  beacon_args got;
  ASSERT_EQ(beacon_parse_args(static_cast<int>(store.size()), argv.data(), &got), c.rc);
  if (c.rc != 0) return;
  EXPECT_EQ(got.mode, c.mode);
  EXPECT_STREQ(got.iface, c.iface);
  EXPECT_STREQ(got.address, c.address);
  EXPECT_EQ(got.no_arguments, c.no_arguments);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BeaconArgs,
    ::testing::Values(
        ArgsCase{"nothing: libupnp chooses", {}, 0, BeaconMode::kDefault, nullptr, nullptr, true},
        ArgsCase{"interface", {"-i", "eth0"}, 0, BeaconMode::kInterface, "eth0", nullptr, false},
        ArgsCase{"address taken as text", {"-a", "not.an.ip"}, 0, BeaconMode::kAddress, nullptr, "not.an.ip", false},
        ArgsCase{"stray word only", {"stray"}, 0, BeaconMode::kDefault, nullptr, nullptr, false},
        ArgsCase{"stray word after -a", {"-a", "10.0.0.5", "stray"}, 0, BeaconMode::kAddress, nullptr, "10.0.0.5", false},
        ArgsCase{"-i and -a together", {"-i", "eth0", "-a", "10.0.0.5"}, -1, {}, nullptr, nullptr, false},
        ArgsCase{"unknown option", {"-x"}, -1, {}, nullptr, nullptr, false},
        ArgsCase{"-i without value", {"-i"}, -1, {}, nullptr, nullptr, false},
        ArgsCase{"-a without value", {"-a"}, -1, {}, nullptr, nullptr, false}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, so "-i without value" becomes
      // "_i_without_value". Legends must still differ after this replacement, because googletest
      // rejects duplicate names.
      std::string n = info.param.legend;
      for (char& ch : n)
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

TEST(BeaconInterface, LoopbackHasItsAddressAndUnknownHasNone) {
  char out[64] = "";
  ASSERT_EQ(beacon_iface_address("lo", out, sizeof out), 0);
  EXPECT_STREQ(out, "127.0.0.1");
  // An unknown name has to be reported through the return value; the buffer is not examined in
  // that case.
  EXPECT_EQ(beacon_iface_address("orva-none0", out, sizeof out), -1);
}

}  // namespace
