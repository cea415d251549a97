// The installed programs of the real-device back-end, on the kernel's own interfaces: started by
// tests/realdev/run.sh inside `sim/orva-sim --camera-paths`, where /dev/ttyS1, /etc/fwversion.txt,
// /var/www and /proc/net/route are the camera's own paths in a private mount and network namespace,
// and the stand-in system_server and log process serve the records over System V IPC. The programs
// know no simulation root: whatever they reach, they reach by the camera's paths.
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "beacon/beacon.h"
#include "common/sysinfo.h"
#include "link/SN_process.h"
#include "tests/beacon/ssdp_client.h"
#include "tests/link/sim_env.h"
#include "tests/support/child.h"
#include "tests/support/sim_root.h"

namespace fs = std::filesystem;
using namespace std::chrono;
using test_support::read_file;
using test_support::root;

namespace {

constexpr uint16_t kSecurity = 0x3C51;
constexpr auto kWait = seconds(30);  // the ARM programs run under an emulator on a loaded machine

// The camera's RS-232 port as the kernel's pty: the slave bound onto /dev/ttyS1 for as long as this
// lives, so sornet opens the camera's own path and meets a real terminal.
class Rs232Port {
 public:
  // Binds an existing pty slave; the master stays with whoever made it.
  bool bind(const std::string& slave) {
    if (::mount(slave.c_str(), "/dev/ttyS1", nullptr, MS_BIND, nullptr) != 0) return false;
    bound_ = true;
    return true;
  }
  // Makes a pty of its own and binds its slave; the master, or -1.
  int open() {
    std::string slave;
    master_ = dl::open_pty(slave, slave_);
    if (master_ < 0 || !bind(slave)) return -1;
    return master_;
  }
  ~Rs232Port() {
    if (bound_) ::umount2("/dev/ttyS1", MNT_DETACH);
    if (master_ >= 0) ::close(master_);
    if (slave_ >= 0) ::close(slave_);
  }

 private:
  bool bound_ = false;
  int master_ = -1, slave_ = -1;
};

// The value column of setting `id` in orva-config's output, "" when it is not listed.
std::string value_of(const std::string& out, unsigned id) {
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    unsigned n = 0;
    if (std::sscanf(line.c_str(), "%u", &n) == 1 && n == id) return line.substr(line.find_last_of(' ') + 1);
  }
  return "";
}

// How the camera's programs are started: without the simulation root in their environment, so
// nothing they find can have come through it.
test_support::Spawn camera(test_support::Spawn how) {
  how.unset.push_back("ORVA_ROOT");
  return how;
}

bool log_has(const std::string& text, std::streamoff from = 0) {
  return test_support::wait_until([&] { return read_file(test_support::log_path(), from).find(text) != std::string::npos; },
                                  kWait);
}

class RealDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::getenv("ORVA_CAMERA_PATHS") == nullptr)
      GTEST_SKIP() << "not inside a camera's fixed paths (tests/realdev/run.sh starts this program)";
    // The link settings system_server hands out, as a camera's FRAM holds them: RS-232, node 2.
    ASSERT_TRUE(link_test::fram_put<uint16_t>(offsetof(sysinfo_t, SN_sornetsecuritycode), kSecurity));
    ASSERT_TRUE(link_test::fram_put<uint8_t>(offsetof(sysinfo_t, SN_sornetport), 2));
    ASSERT_TRUE(link_test::fram_put<uint16_t>(offsetof(sysinfo_t, SN_sornetaddr), 2));
    ASSERT_TRUE(link_test::fram_put<uint8_t>(offsetof(sysinfo_t, SN_commdelay), 0));
  }
};

// Hello, a variable set, a picture sent and the clock set from the datalogger's answer, all through
// /dev/ttyS1; the link log in /var/www.
TEST_F(RealDevice, SornetServesTheDataloggerOnRs232) {
  ASSERT_TRUE(link_test::fram_put<uint8_t>(offsetof(sysinfo_t, clock_sync_after_transfer), 1));
  Rs232Port port;
  const int master = port.open();
  ASSERT_GE(master, 0) << "cannot bind a pty onto /dev/ttyS1: " << std::strerror(errno);
  const std::string store = root() + "/var/datalogger";
  fs::create_directories(store);
  dl::Options opt;
  opt.security = kSecurity;
  opt.store_dir = store;
  opt.clock_offset = 2 * 86400 + 321;  // apart from the host's clock, so a set clock shows it came from here
  dl::Datalogger logger(master, opt);
  uint32_t answered = 0;
  logger.on_event = [&](const std::string& e) {
    if (e.rfind("tx clock-response seconds=", 0) == 0) answered = static_cast<uint32_t>(std::stoul(e.substr(26)));
  };

  test_support::Child sornet({"sornet"}, camera(test_support::Spawn::daemon()));
  ASSERT_TRUE(sornet.started()) << sornet.error();
  ASSERT_TRUE(logger.handshake(kWait)) << "no hello request from sornet on /dev/ttyS1";

  logger.set_variable("Public", "ORVAGPSLatitude", *dl::parse_value("f:-33.8571"));
  const auto reply = logger.wait_for(
      [](const dl::Frame& f) { return f.signature_ok && f.header().msg_type == 155; }, kWait);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->body(), std::vector<uint8_t>{0});
  auto* sys = test_support::attach<sysinfo_t>(kSysinfoKey);
  ASSERT_NE(sys, nullptr);
  EXPECT_EQ(sys->gps_latitude, -33.8571);

  // Every byte value, sync and quote bytes included, over several chunks.
  std::string picture(3000, '\0');
  for (size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<char>((i * 131) ^ (i >> 3));
  const std::string file = root() + "/pictures/shot.jpg";
  fs::create_directories(fs::path(file).parent_path());
  ASSERT_TRUE(test_support::write_file(file, picture));
  const std::string clock_file = root() + "/var/clock";
  ::unlink(clock_file.c_str());

  test_support::Child request({"system_server", "--request-transfer", file, "shot.jpg", "--timeout", "120"});
  const auto deadline = steady_clock::now() + seconds(150);
  while (request.running() && steady_clock::now() < deadline) logger.pump(milliseconds(20));
  const test_support::Finished done = request.finish(seconds(1));
  EXPECT_EQ(done.status, 0) << done.out;
  EXPECT_EQ(done.out.rfind("transfer status: 0 (", 0), 0u) << done.out;
  EXPECT_EQ(read_file(store + "/0002_shot.jpg"), picture);
  EXPECT_NE(read_file("/var/www/sornet.log").find("SORNET: File transfered successfully"), std::string::npos);

  // system_server records the clock it was asked to set: the datalogger's.
  ASSERT_NE(answered, 0u) << "no clock request after the transfer";
  const time_t t = static_cast<time_t>(answered) + kSecondsFrom1970To1990;
  struct tm tm {};
  gmtime_r(&t, &tm);
  char expect[32];
  std::strftime(expect, sizeof expect, "%Y-%m-%d %H:%M:%S\n", &tm);
  EXPECT_TRUE(test_support::wait_until([&] { return read_file(clock_file) == expect; }, kWait))
      << read_file(clock_file) << " instead of " << expect;
  EXPECT_TRUE(sornet.running());
}

// orva-config on the far end of a serial cable: a setting read, then set and committed, after which
// sornet ends itself for the start-up to start it again.
TEST_F(RealDevice, OrvaConfigReadsAndSetsASettingOverTheCable) {
  ASSERT_TRUE(link_test::fram_put<uint8_t>(offsetof(sysinfo_t, net_dhcp), 1));
  test_support::Child cable =
      test_support::Child::start_ready({"orva-cable"}, root() + "/run/cable.ready", test_support::Spawn::daemon());
  ASSERT_TRUE(cable.started()) << cable.error();
  Rs232Port port;
  ASSERT_TRUE(port.bind(fs::read_symlink(root() + "/dev/ttyS1").string()))
      << "cannot bind the cable's pty onto /dev/ttyS1: " << std::strerror(errno);

  const std::streamoff seen = test_support::file_size(test_support::log_path());
  test_support::Child sornet({"sornet"}, camera(test_support::Spawn::daemon()));
  ASSERT_TRUE(sornet.started()) << sornet.error();
  ASSERT_TRUE(log_has("Opening sornet port 2", seen)) << "sornet did not open its port";

  auto config = [&](std::vector<std::string> cmds) {
    std::vector<std::string> argv = {"orva-config", "--port", root() + "/dev/ttyUSB0", "--security",
                                     std::to_string(kSecurity)};
    argv.insert(argv.end(), cmds.begin(), cmds.end());
    return test_support::run(argv, camera(test_support::Spawn::merged()), kWait * 2);
  };
  // What the camera reads from its fixed files and the kernel: the firmware version file, and with
  // DHCP on, eth0's address and mask, the routing table's gateway and the resolver's name server.
  const test_support::Finished got = config({"get", "1", "4", "21", "22", "23", "24"});
  ASSERT_EQ(got.status, 0) << got.out;
  const std::map<unsigned, std::string> expect = {{1, "2.4.1"},          {4, "2"},
                                                  {21, "192.168.10.20"}, {22, "255.255.255.0"},
                                                  {23, "192.168.10.1"},  {24, "192.168.10.1"}};
  for (const auto& [id, value] : expect) EXPECT_EQ(value_of(got.out, id), value) << "setting " << id << ":\n" << got.out;

  const test_support::Finished set = config({"set", "4=9", "commit"});
  ASSERT_EQ(set.status, 0) << set.out;
  EXPECT_NE(set.out.find("setting 4 (SN_sornetaddr): stored"), std::string::npos) << set.out;
  EXPECT_EQ(sornet.wait(kWait), 0) << "sornet did not end itself after the commit";
  EXPECT_EQ(link_test::fram_get<uint16_t>(offsetof(sysinfo_t, SN_sornetaddr)), 9);
}

// lanbeacon on the camera's eth0, found by an SSDP client on the LAN's side of the wire; the
// description it wrote into /var/www fetched through the camera's web server.
TEST_F(RealDevice, LanbeaconIsFoundAndItsDescriptionFetched) {
  ssdp_test::NetNs lan;
  const std::string err = ssdp_test::make_netns(&lan);
  ASSERT_TRUE(err.empty()) << "cannot create the LAN's network namespace: " << err;
  struct Drop {
    ssdp_test::NetNs* ns;
    ~Drop() { ssdp_test::drop_netns(ns); }
  } drop{&lan};
  auto in_lan = [&](const std::vector<std::string>& cmd) {
    return test_support::run(cmd, ssdp_test::in_ns(lan), kWait);
  };
  const test_support::Finished moved = test_support::run({"ip", "link", "set", "lan0", "netns", std::to_string(lan.holder)},
                                                         test_support::Spawn::merged());
  ASSERT_EQ(moved.status, 0) << moved.out;
  for (const std::vector<std::string>& cmd : std::vector<std::vector<std::string>>{
           {"ip", "link", "set", "lo", "up"},
           {"ip", "addr", "add", "192.168.10.30/24", "dev", "lan0"},
           {"ip", "link", "set", "lan0", "up"},
           {"ip", "route", "add", "224.0.0.0/4", "dev", "lan0"}}) {
    const test_support::Finished r = in_lan(cmd);
    ASSERT_EQ(r.status, 0) << cmd[1] << " " << cmd[2] << ": " << r.out;
  }

  auto* sys = test_support::attach<sysinfo_t>(kSysinfoKey);
  auto* local = test_support::attach<sysinfo_local_t>(kSysinfoLocalKey);
  ASSERT_TRUE(sys != nullptr && local != nullptr);
  sys->web_port = 8080;
  const char* source = std::getenv("ORVA_SOURCE_DIR");
  const test_support::Finished web = test_support::run({std::string(source ? source : ".") + "/sim/peers/web/start"});
  ASSERT_EQ(web.status, 0) << web.out << web.err;
  struct StopWeb {
    ~StopWeb() {
      if (const int p = std::atoi(read_file(root() + "/run/web.pid").c_str()); p > 0) kill(p, SIGTERM);
    }
  } stop_web;

  ssdp_test::SsdpClient client;
  client.start(lan, "lan0");
  ASSERT_TRUE(client.listening(steady_clock::now() + kWait)) << client.seen();
  const std::streamoff seen = test_support::file_size(test_support::log_path());
  test_support::Child beacon({"lanbeacon", "-i", "eth0"}, camera(test_support::Spawn::daemon()));
  ASSERT_TRUE(beacon.started()) << beacon.error();

  const std::string usn = "uuid:ORVA-" + std::to_string(local->serial_number) + "-" +
                          std::string(field_text(local->model_text)) + "_eth0::upnp:rootdevice";
  const auto ev = client.next(true, usn, steady_clock::now() + kWait);
  ASSERT_TRUE(ev) << "client printed:\n" << client.seen();
  const std::string file = beacon_desc_name("eth0");
  EXPECT_EQ(ev->location, "http://192.168.10.20:8080/" + file);
  EXPECT_TRUE(log_has("Starting UPNP server at Interface: eth0\tAddress: 192.168.10.20", seen));
  const std::string on_disk = read_file("/var/www/" + file);
  EXPECT_EQ(on_disk, beacon_description(local->serial_number, field_text(local->model_text), "eth0"));
  const test_support::Finished got = in_lan({"curl", "-sS", "--max-time", "10", ev->location});
  EXPECT_EQ(got.status, 0) << got.out;
  EXPECT_EQ(got.out, on_disk);
}

// What the traced process tree left open when it ended, from `strace -f` output: device nodes
// opened and not closed (the emulator's own files are no device nodes), shared-memory segments
// attached and not detached.
std::vector<std::string> left_open(const std::string& trace) {
  static const std::regex open_re(R"re(^(\d+)\s+open(?:at)?\((?:AT_FDCWD, )?"(/dev/[^"]*)".*= (\d+)$)re");
  static const std::regex close_re(R"re(^(\d+)\s+close\((\d+)\)\s+= 0$)re");
  static const std::regex shmat_re(R"re(^\d+\s+shmat\((\d+),.*= (0x[0-9a-f]+)$)re");
  static const std::regex shmdt_re(R"re(^\d+\s+shmdt\((0x[0-9a-f]+)\)\s+= 0$)re");
  std::map<std::pair<std::string, std::string>, std::string> devices;  // (pid, fd) -> path
  std::map<std::string, std::string> segments;                        // address -> segment id
  std::istringstream in(trace);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, open_re)) {
      devices[{m[1], m[3]}] = m[2];
    } else if (std::regex_search(line, m, close_re)) {
      devices.erase({m[1], m[2]});
    } else if (std::regex_search(line, m, shmat_re)) {
      segments[m[2]] = m[1];
    } else if (std::regex_search(line, m, shmdt_re)) {
      segments.erase(m[1]);
    }
  }
  std::vector<std::string> left;
  for (const auto& [key, path] : devices)
    if (path != "/dev/null" && path != "/dev/tty" && path != "/dev/urandom")
      left.push_back(path + " (pid " + key.first + ", fd " + key.second + ")");
  for (const auto& [addr, id] : segments) left.push_back("segment " + id + " at " + addr);
  return left;
}

// Without the camera's capture hardware the picture run ends at its first device, as documented:
// status 255, the reason and the failure in the log, no picture, every device node it opened closed
// and every record it attached detached again.
TEST_F(RealDevice, SnapwrightWithoutCameraHardwareEndsThroughItsFailurePath) {
  struct Case {
    const char* legend;
    bool null_device;    // /dev/null bound onto /dev/video0: a character device that is no capture driver
    const char* reason;  // the first failure the log names
  };
  const Case cases[] = {
      {"no capture device", false, "unable to identify '/dev/video0': No such file or directory"},
      {"a device that refuses the capture requests", true, "ioctl STILL_CAPTURE_PRIVATE_IOCTL_FOR_MEM_ALLOC is failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.legend);
    struct Video0 {
      bool bound = false;
      ~Video0() {
        if (bound) ::umount2("/dev/video0", MNT_DETACH);
        ::unlink("/dev/video0");
      }
    } video0;
    if (c.null_device) {
      ASSERT_TRUE(test_support::write_file("/dev/video0", ""));
      ASSERT_EQ(::mount("/dev/null", "/dev/video0", nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
      video0.bound = true;
    }
    const std::string trace = root() + "/run/snapwright.strace";
    const std::string shot = root() + "/shot.jpg";
    const std::streamoff seen = test_support::file_size(test_support::log_path());
    const test_support::Finished r = test_support::run(
        {"strace", "-f", "-qq", "-o", trace, "-e", "trace=%file,close,shmat,shmdt", "snapwright", "-q", "90", "-f", shot},
        camera(test_support::Spawn::merged()), seconds(120));
    EXPECT_EQ(r.status, 255) << r.out;
    EXPECT_TRUE(log_has(c.reason, seen));
    EXPECT_TRUE(log_has("Error opening video device", seen));
    EXPECT_FALSE(fs::exists(shot));
    const std::string traced = read_file(trace);
    ASSERT_NE(traced.find("\"/dev/video0\""), std::string::npos) << "the trace does not show the capture device";
    EXPECT_EQ(left_open(traced), std::vector<std::string>{}) << traced;
  }
}

}  // namespace
