// lanbeacon found by real clients: gssdp-discover sees the root device, curl fetches its description
// from the simulated camera's web server. The camera and the client sit in two network namespaces
// of their own joined by a veth pair (192.0.2.0/24, a documentation range), so nothing is ever sent
// outside this machine. Runs inside a simulated camera: system_server fills the records and the log
// process writes every line to $ORVA_ROOT/var/log/messages.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "beacon/beacon.h"
#include "common/shm_util.h"
#include "common/sysinfo.h"
#include "tests/beacon/ssdp_client.h"
#include "tests/support/child.h"
#include "tests/support/sim_root.h"

namespace fs = std::filesystem;

namespace {

using namespace ssdp_test;
using test_support::read_file;

// Runs lanbeacon against an SSDP client and curl across two network namespaces, and checks
// announcements, log lines, exit codes and the served description. The suite setup builds the
// network once, puts the web port into sysinfo and then starts the web server; the tests share
// that state through static members. Most tests take a log mark, start lanbeacon, and look for
// text written after the mark. A missing environment makes the tests skip, while a failed setup
// step makes them fail.
constexpr auto kWait = std::chrono::seconds(20);
constexpr const char* kCamAddr = "192.0.2.1";
constexpr const char* kCliAddr = "192.0.2.2";
// Also written to sysinfo during setup, where the web server looks for its port.
constexpr int kWebPort = 8080;  // not the HTTP default, so a lost port shows in the location

// Runs a command to its end inside one namespace, with kWait as the limit, so a hung tool does not
// block the suite for good.
test_support::Finished run(const NetNs& ns, const std::vector<std::string>& argv, std::vector<std::string> env = {}) {
  return test_support::run(argv, in_ns(ns, std::move(env)), kWait);
}

class BeaconDiscovery : public ::testing::Test {
 protected:
  // Errors are stored rather than asserted here, and SetUp turns them into a skip or a failure for
  // each test. skip_ means the machine or environment cannot run the suite; setup_error_ means a
  // step that should have worked did not.
  static void SetUpTestSuite() {
    root_ = test_support::root();
    if (root_.empty()) {
      skip_ = "not inside a simulated camera (no ORVA_ROOT)";
      return;
    }
    for (NetNs* ns : {&cam_, &cli_}) {
      const std::string err = make_netns(ns);
      if (!err.empty()) {
        skip_ = "this machine cannot create a network namespace: " + err;
        return;
      }
    }
    // ip accepts a process id as the name of a network namespace, so the pid of the process
    // holding the client namespace tells it where to move cli0.
    const std::string cli_pid = std::to_string(cli_.holder);
    const std::vector<std::vector<std::string>> cam_setup = {
        {"ip", "link", "set", "lo", "up"},
        {"ip", "link", "add", "cam0", "type", "veth", "peer", "name", "cli0"},
        {"ip", "link", "set", "cli0", "netns", cli_pid},
        {"ip", "addr", "add", std::string(kCamAddr) + "/24", "dev", "cam0"},
        {"ip", "link", "set", "cam0", "up"},
        {"ip", "route", "add", "224.0.0.0/4", "dev", "cam0"},
        // An interface that is up but has no IPv4 address.
        {"ip", "link", "add", "noip0", "type", "veth", "peer", "name", "noip1"},
        {"ip", "link", "set", "noip0", "up"},
    };
    const std::vector<std::vector<std::string>> cli_setup = {
        {"ip", "link", "set", "lo", "up"},
        {"ip", "addr", "add", std::string(kCliAddr) + "/24", "dev", "cli0"},
        {"ip", "link", "set", "cli0", "up"},
        {"ip", "route", "add", "224.0.0.0/4", "dev", "cli0"},
    };
    // The camera side goes first because it creates cli0 and hands it over; the client commands
    // would not find the interface otherwise.
    for (const auto& cmd : cam_setup) must_run(cam_, cmd);
    for (const auto& cmd : cli_setup) must_run(cli_, cmd);
    if (!setup_error_.empty()) return;

    const int shmid = shm_get_record(kSysinfoKey, kSysinfoSize);
    auto* info = static_cast<sysinfo_t*>(shm_attach_record(shmid, kSysinfoSize));
    const int lid = shm_get_record(kSysinfoLocalKey, kSysinfoLocalSize);
    auto* local = static_cast<sysinfo_local_t*>(shm_attach_record(lid, kSysinfoLocalSize));
    if (info == nullptr || local == nullptr) {
      setup_error_ = "cannot attach sysinfo and sysinfo_local";
      return;
    }
    // Must be stored before the web server starts, since orva-webd reads the port once at startup
    // when it gets no --port.
    info->web_port = kWebPort;
    // Kept to build the expected UDN and description from the same records as the simulated
    // camera.
    serial_ = local->serial_number;
    model_ = std::string(field_text(local->model_text));

    const char* source = std::getenv("ORVA_SOURCE_DIR");
    must_run(cam_, {std::string(source != nullptr ? source : ".") + "/sim/peers/web/start"});
  }

  static void TearDownTestSuite() {
    const std::string pid = read_file(fs::path(root_) / "run/web.pid");
    // atoi gives 0 for text that is not a number, and kill with pid 0 would signal the test's own
    // process group.
    if (const int p = std::atoi(pid.c_str()); p > 0) kill(p, SIGTERM);
    drop_netns(&cam_);
    drop_netns(&cli_);
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(setup_error_.empty()) << setup_error_;
  }

  // Does nothing once an earlier step has failed, so setup_error_ keeps the first failure with its
  // command and output.
  static void must_run(const NetNs& ns, const std::vector<std::string>& cmd) {
    if (!setup_error_.empty()) return;
    const test_support::Finished r = run(ns, cmd);
    if (r.status != 0) {
      setup_error_ = "failed:";
      for (const auto& a : cmd) setup_error_ += " " + a;
      setup_error_ += ": " + r.out;
    }
  }

  static fs::path www() { return fs::path(root_) / "var/www"; }
  static fs::path messages() { return fs::path(root_) / "var/log/messages"; }
  // Returns the current log size in bytes. Passed to logged as the mark, it hides lines from
  // earlier cases that may hold the same text.
  static size_t log_mark() {
    test_support::wait_log_queue_drained();  // a late line of the previous case must fall before the mark
    return read_file(messages()).size();
  }

  // Waits until the log process has written a line holding `text` after `mark`.
  static bool logged(size_t mark, const std::string& text, Clock::time_point deadline) {
    for (;;) {
      // The file is read again on each round and searched from the mark on. The deadline is
      // checked after the search, so even an expired deadline gets one look.
      const std::string all = read_file(messages());
      if (all.size() > mark && all.find(text, mark) != std::string::npos) return true;
      if (Clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  // Rebuilds the unique service name of the root device: serial 1234, model X1 and cam0 give
  // "uuid:ORVA-1234-X1_cam0::upnp:rootdevice". A null interface leaves out the suffix.
  static std::string root_usn(const char* iface) {
    std::string udn = "uuid:ORVA-" + std::to_string(serial_) + "-" + model_;
    if (iface != nullptr) udn += std::string("_") + iface;
    return udn + "::upnp:rootdevice";
  }

  static std::string location(const std::string& file) {
    return "http://" + std::string(kCamAddr) + ":" + std::to_string(kWebPort) + "/" + file;
  }

  // Without -f curl exits 0 even for an HTTP error page, so callers compare the body as well as
  // the status.
  static test_support::Finished fetch(const std::string& url) {
    return run(cli_, {"curl", "-sS", "--max-time", "10", "--path-as-is", url});
  }

  // Collects names only, so it notices added or removed files but not changed contents.
  static std::set<std::string> www_listing() {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(www())) out.insert(e.path().filename().string());
    return out;
  }

  // Static because the suite setup fills them once, before any test object exists.
  static inline std::string skip_, setup_error_, root_, model_;
  static inline uint16_t serial_ = 0;
  static inline NetNs cam_, cli_;
};

struct FoundCase {
  const char* legend;
  std::vector<std::string> args;
  const char* iface;      // in the file name and the UDN
  const char* log_text;   // how lanbeacon announced where it starts
};

// Covers the three ways of choosing the address. Only -i puts the interface name into the file
// name and the UDN; the other two must give the plain names.
TEST_F(BeaconDiscovery, ClientFindsTheRootDeviceAndFetchesItsDescription) {
  const FoundCase cases[] = {
      {"interface", {"-i", "cam0"}, "cam0", "Starting UPNP server at Interface: cam0\tAddress: 192.0.2.1"},
      {"address", {"-a", kCamAddr}, nullptr, "Starting UPNP server at IP 192.0.2.1"},
      {"libupnp chooses", {}, nullptr, "No IP specified"},
  };
  for (const FoundCase& c : cases) {
    SCOPED_TRACE(c.legend);
    const size_t mark = log_mark();
    std::vector<std::string> argv = {"lanbeacon"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // The client must be listening before lanbeacon starts, or it could miss the first
    // announcement.
    SsdpClient client;
    client.start(cli_, "cli0");
    ASSERT_TRUE(client.listening(Clock::now() + kWait)) << client.seen();
    test_support::Child beacon(argv, in_ns(cam_));

    const std::string file = beacon_desc_name(c.iface);
    // True asks for an announcement and false, as used in the signal test, for a byebye.
    const auto ev = client.next(true, root_usn(c.iface), Clock::now() + kWait);
    ASSERT_TRUE(ev) << "client printed:\n" << client.seen();
    EXPECT_EQ(ev->location, location(file));
    EXPECT_TRUE(logged(mark, c.log_text, Clock::now() + kWait));
    EXPECT_TRUE(logged(mark, file + " written successfully", Clock::now() + kWait));
    EXPECT_TRUE(logged(mark, "UPNP running on 192.0.2.1 ", Clock::now() + kWait));

    const std::string on_disk = read_file(www() / file);
    // Three copies must agree: the text built here from the records, the file on disk and the body
    // curl receives through the web server.
    EXPECT_EQ(on_disk, beacon_description(serial_, model_, c.iface));
    const test_support::Finished got = fetch(ev->location);
    EXPECT_EQ(got.status, 0) << got.out;
    EXPECT_EQ(got.out, on_disk);
  }
}

// Walks one process through its signals: SIGUSR2 withdraws the device but leaves the process
// alive, SIGUSR1 advertises it again, and another SIGUSR1 while advertising ends the process. Each
// step waits for its visible effect before the next signal, since signals sent back to back could
// overlap.
TEST_F(BeaconDiscovery, Usr2StopsAndUsr1RestartsAdvertisingASecondUsr1EndsIt) {
  const size_t mark = log_mark();
  SsdpClient client;
  client.start(cli_, "cli0");
  ASSERT_TRUE(client.listening(Clock::now() + kWait)) << client.seen();
  test_support::Child beacon({"lanbeacon", "-i", "cam0"}, in_ns(cam_));
  const std::string usn = root_usn("cam0");
  ASSERT_TRUE(client.next(true, usn, Clock::now() + kWait)) << client.seen();

  kill(beacon.pid(), SIGUSR2);
  ASSERT_TRUE(client.next(false, usn, Clock::now() + kWait)) << "no byebye; client printed:\n" << client.seen();
  EXPECT_TRUE(logged(mark, "Shutting down libupnp.", Clock::now() + kWait));

  kill(beacon.pid(), SIGUSR1);
  const auto again = client.next(true, usn, Clock::now() + kWait);
  ASSERT_TRUE(again) << client.seen();
  // The restarted advertisement still points at the web server.
  EXPECT_EQ(again->location, location("tvdevicedesc_cam0.xml"));
  const test_support::Finished got = fetch(again->location);
  EXPECT_EQ(got.status, 0) << got.out;
  EXPECT_EQ(got.out, read_file(www() / "tvdevicedesc_cam0.xml"));

  // libupnp is running: it refuses a second start and the process ends.
  kill(beacon.pid(), SIGUSR1);
  // This exit status is 1, unlike the 255 of the refused starts below.
  EXPECT_EQ(beacon.wait(kWait), 1);
  EXPECT_TRUE(logged(mark, "** ERROR UpnpInit(): -105", Clock::now() + kWait));
}

struct RefusedCase {
  const char* legend;
  std::vector<std::string> args;
  bool empty_root;  // ORVA_ROOT without a var/www folder
  std::string log_text;
};

// Each case must end by itself, log its reason and leave the web folder's file names as they were.
TEST_F(BeaconDiscovery, RefusedStartsEndWith255AndWriteNothing) {
  // Exists but stays empty, so opening the description under its var/www has to fail.
  const fs::path bare = fs::path(root_) / "bare-root";
  fs::create_directories(bare);
  const std::string usage = "Usage: lanbeacon [-i iface | -a address]";
  const RefusedCase cases[] = {
      {"interface without IPv4", {"-i", "noip0"}, false, "Specified interface noip0 does not returned an address"},
      {"-i with -a", {"-i", "cam0", "-a", kCamAddr}, false, usage},
      {"unknown option", {"-x"}, false, usage},
      {"-i without value", {"-i"}, false, usage},
      {"no description folder", {}, true, "Can't open file '" + (bare / "var/www/tvdevicedesc.xml").string() + "'"},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.legend);
    const size_t mark = log_mark();
    const auto before = www_listing();
    std::vector<std::string> argv = {"lanbeacon"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    std::vector<std::string> extra;
    // Only lanbeacon sees this root. The log is still read under the real one, because the
    // separate log process writes it there.
    if (c.empty_root) extra.push_back("ORVA_ROOT=" + bare.string());
    const test_support::Finished r = run(cam_, argv, extra);
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_TRUE(logged(mark, c.log_text, Clock::now() + kWait));
    EXPECT_EQ(www_listing(), before);
  }
  // lanbeacon must not create the missing folders on its own.
  EXPECT_TRUE(fs::is_empty(bare));
}

// The plain "..", the percent-encoded one and a name that does not exist must all give the same
// 404.
TEST_F(BeaconDiscovery, WebServerServesNothingOutsideItsFolder) {
  for (const char* path : {"/../run/web.pid", "/%2e%2e/run/web.pid", "/no-such.xml"}) {
    SCOPED_TRACE(path);
    // location("") already ends in a slash, so path + 1 skips the second one. Without --path-as-is
    // curl would fold the ".." itself and the server would never see it. The body is discarded,
    // leaving just the status code as output.
    const test_support::Finished r = run(cli_, {"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--max-time",
                                                "10", "--path-as-is", location("") + (path + 1)});
    EXPECT_EQ(r.out, "404");
  }
}

}  // namespace
