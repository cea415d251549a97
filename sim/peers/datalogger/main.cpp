// orva-datalogger: the simulated field datalogger on the camera's serial line.
//
//   orva-datalogger [--port ttyS1|ttyS0] [--addr N] [--camera N] [--security N] [--baud N]
//                   [--clock-offset S] [--no-clock] [--no-hello] [--corrupt-signature] [--dribble]
//                   [--broadcast] [--describe] [--set NAME=KIND:VALUE]... [--exit]
//                   [--drop-acks N] [--silence N] [--full N] [--error-code N] [--close-frame]
//                   [--close-mid N] [--wrong-offset N] [--progress]
//                   [--noise-flip RATE] [--noise-drop RATE] [--noise-dup RATE] [--noise-seed N]
//                   [--line PATH] [--control FIFO] [--events FILE] [--ready FILE]
//
// Makes a pty whose slave appears as $ORVA_ROOT/dev/<port> (the camera's serial node), writes one
// line to --ready once it is there, then: --broadcast repeats broadcasts until the camera answers
// with a hello request; --describe asks for the device description; each --set sends a set-variable
// message to the table "Public" and waits for its response (KIND: f double, u unsigned, i signed,
// b byte, s text, S counted text). Afterwards it keeps answering hellos and clock requests until
// killed, or ends with --exit. Files sent to it are stored in $ORVA_ROOT/var/datalogger (as
// NAME.part until the last chunk completes them); the faults --drop-acks, --silence, --full,
// --error-code and --wrong-offset spoil the answers to the first N (or every) chunks, --close-frame
// answers the last chunk with a close frame and --close-mid the first N chunks inside a file.
// --baud paces both directions of the line to that speed; --progress shows each file's progress on
// standard output on one updating line; the --noise options flip, drop or repeat bytes in either
// direction at the given rates (per byte, e.g. 1e-4). Every frame in either direction is reported
// as one event line, and the noise's tally at the end.
//
// --line PATH joins an existing serial line or node socket instead (a node of the simulated bus,
// orva-bus): no pty is made, and the datalogger keeps the line's rules (sim/peers/bus/line_watch.h):
// its replies at once, inside the window the other nodes leave, anything else in its turn. Many
// cameras may then send at once; each node's file is kept apart. --control FIFO takes commands while it runs, one a
// line: "broadcast", "describe NODE", "set NODE NAME=KIND:VALUE"; their answers are event lines
// ("hello table: 2 3 4" each time a node first answers a broadcast). "unplug" and "plug" take the
// cable out (no byte passes either way) and put it back, "clock-offset S" moves the clock,
// "noise FLIP DROP DUP" sets the noise's rates, so that a long run keeps one line and one camera.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <termios.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <cerrno>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "datalogger.h"

namespace {

volatile sig_atomic_t g_stop = 0;

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: orva-datalogger [--port ttyS1|ttyS0] [--addr N] [--camera N] [--security N] [--baud N]\n"
               "       [--clock-offset S] [--no-clock] [--no-hello] [--corrupt-signature] [--dribble]\n"
               "       [--broadcast] [--describe] [--set NAME=KIND:VALUE]... [--exit]\n"
               "       [--drop-acks N] [--silence N] [--full N] [--error-code N] [--close-frame] [--close-mid N]\n"
               "       [--wrong-offset N] [--progress] [--noise-flip RATE] [--noise-drop RATE] [--noise-dup RATE]\n"
               "       [--noise-seed N] [--line PATH] [--control FIFO] [--events FILE] [--ready FILE]\n");
  std::exit(2);
}

long number(const char* s, long lo, long hi) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(s, &end, 0);
  if (errno != 0 || end == s || *end != '\0' || v < lo || v > hi) {
    std::fprintf(stderr, "orva-datalogger: bad number '%s'\n", s);
    std::exit(2);
  }
  return v;
}

double rate(const char* s) {
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(s, &end);
  if (errno != 0 || end == s || *end != '\0' || !(v >= 0.0 && v <= 1.0)) {
    std::fprintf(stderr, "orva-datalogger: bad rate '%s' (0 to 1)\n", s);
    std::exit(2);
  }
  return v;
}

int connect_node(const std::string& path) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (path.size() >= sizeof a.sun_path) return -1;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    fd = -1;
  }
  return fd;
}

// One command of the control FIFO; what it asks for goes out at once, and the answers arrive as
// event lines while the datalogger goes on serving.
void command(dl::Datalogger& logger, const std::string& line) {
  char word[16] = {};
  unsigned node = 0;
  int used = 0;
  logger.on_event("control: " + line);
  if (line == "broadcast") {
    logger.broadcast();
    return;
  }
  if (line == "unplug" || line == "plug") {
    logger.set_unplugged(line == "unplug");
    return;
  }
  long long offset = 0;
  int end = 0;
  if (std::sscanf(line.c_str(), "clock-offset %lld%n", &offset, &end) == 1 &&
      static_cast<size_t>(end) == line.size() && offset >= -2000000000LL && offset <= 2000000000LL) {
    logger.set_clock_offset(offset);
    return;
  }
  double flip = 0, drop = 0, dup = 0;
  if (std::sscanf(line.c_str(), "noise %lf %lf %lf%n", &flip, &drop, &dup, &end) == 3 &&
      static_cast<size_t>(end) == line.size() && flip >= 0 && drop >= 0 && dup >= 0 &&
      flip + drop + dup <= 1) {
    logger.set_noise(flip, drop, dup);
    return;
  }
  if (std::sscanf(line.c_str(), "%15s %u %n", word, &node, &used) >= 2 && node <= 4095) {
    const std::string verb = word, rest = line.substr(static_cast<size_t>(used));
    if (verb == "describe" && rest.empty()) {
      logger.set_camera(static_cast<uint16_t>(node));
      logger.request(0, 7, {});
      return;
    }
    size_t eq = rest.find('=');
    auto v = eq == std::string::npos ? std::nullopt : dl::parse_value(rest.substr(eq + 1));
    if (verb == "set" && v && eq > 0) {
      logger.set_camera(static_cast<uint16_t>(node));
      logger.set_variable("Public", rest.substr(0, eq), *v);
      return;
    }
  }
  logger.on_event("control: not understood");
}

}  // namespace

int main(int argc, char** argv) {
  dl::Options opt;
  std::string port = "ttyS1", events_path, ready_path, line_path, control_path;
  bool do_broadcast = false, do_describe = false, do_exit = false;
  std::vector<std::pair<std::string, dl::SetValue>> sets;

  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto arg = [&]() -> const char* {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (a == "--port") {
      port = arg();
      if (port != "ttyS1" && port != "ttyS0") usage();
    } else if (a == "--addr") {
      opt.addr = static_cast<uint16_t>(number(arg(), 0, 4095));
    } else if (a == "--camera") {
      opt.camera = static_cast<uint16_t>(number(arg(), 0, 4095));
    } else if (a == "--security") {
      opt.security = static_cast<uint16_t>(number(arg(), 0, 65535));
    } else if (a == "--baud") {
      opt.baud = static_cast<unsigned>(number(arg(), 300, 4000000));
    } else if (a == "--clock-offset") {
      opt.clock_offset = number(arg(), -2000000000L, 2000000000L);
    } else if (a == "--no-clock") {
      opt.answer_clock = false;
    } else if (a == "--no-hello") {
      opt.answer_hello = false;
    } else if (a == "--corrupt-signature") {
      opt.corrupt_signature = true;
    } else if (a == "--dribble") {
      opt.dribble = true;
    } else if (a == "--drop-acks") {
      opt.drop_acks = static_cast<int>(number(arg(), 0, 1000000));
    } else if (a == "--full") {
      opt.full_answers = static_cast<int>(number(arg(), 0, 1000000));
    } else if (a == "--error-code") {
      opt.error_code = static_cast<int>(number(arg(), 0, 255));
    } else if (a == "--close-frame") {
      opt.close_frame = true;
    } else if (a == "--silence") {
      opt.silence = static_cast<int>(number(arg(), 0, 1000000));
    } else if (a == "--close-mid") {
      opt.close_mid = static_cast<int>(number(arg(), 0, 1000000));
    } else if (a == "--wrong-offset") {
      opt.wrong_offset = static_cast<int>(number(arg(), 0, 1000000));
    } else if (a == "--progress") {
      opt.progress = stdout;
    } else if (a == "--noise-flip") {
      opt.noise_flip = rate(arg());
    } else if (a == "--noise-drop") {
      opt.noise_drop = rate(arg());
    } else if (a == "--noise-dup") {
      opt.noise_dup = rate(arg());
    } else if (a == "--noise-seed") {
      opt.noise_seed = static_cast<uint64_t>(number(arg(), 0, 0x7fffffffL));
    } else if (a == "--broadcast") {
      do_broadcast = true;
    } else if (a == "--describe") {
      do_describe = true;
    } else if (a == "--exit") {
      do_exit = true;
    } else if (a == "--events") {
      events_path = arg();
    } else if (a == "--ready") {
      ready_path = arg();
    } else if (a == "--line") {
      line_path = arg();
    } else if (a == "--control") {
      control_path = arg();
    } else if (a == "--set") {
      std::string s = arg();
      size_t eq = s.find('=');
      auto v = eq == std::string::npos ? std::nullopt : dl::parse_value(s.substr(eq + 1));
      if (!v || eq == 0) {
        std::fprintf(stderr, "orva-datalogger: bad --set '%s'\n", s.c_str());
        return 2;
      }
      sets.emplace_back(s.substr(0, eq), *v);
    } else {
      usage();
    }
  }

  const char* root = std::getenv("ORVA_ROOT");
  if (root == nullptr) {
    std::fprintf(stderr, "orva-datalogger: ORVA_ROOT is not set\n");
    return 2;
  }
  opt.store_dir = std::string(root) + "/var/datalogger";
  ::mkdir(opt.store_dir.c_str(), 0755);
  FILE* events = stdout;
  if (!events_path.empty() && (events = std::fopen(events_path.c_str(), "a")) == nullptr) {
    std::perror("orva-datalogger: events file");
    return 1;
  }

  std::string slave;
  int slave_fd = -1;
  int master = -1;
  std::string link;
  if (!line_path.empty()) {
    master = ::open(line_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master < 0 && errno == ENXIO) master = connect_node(line_path);  // a node socket of the bus
    if (master < 0) {
      std::perror("orva-datalogger: line");
      return 1;
    }
    termios t{};
    tcgetattr(master, &t);
    cfmakeraw(&t);
    tcsetattr(master, TCSANOW, &t);
    link = line_path;
    opt.shared_line_baud = opt.baud > 0 ? opt.baud : 115200;
    opt.baud = 0;  // the bus paces the line
    // Its replies are due inside the window the other nodes leave: under the real-time policy
    // (where the user may), with the bus above the cameras' sornet (6), as a datalogger has a
    // processor of its own, a loaded host does not push them out of it.
    sched_param sp{};
    sp.sched_priority = 7;
    sched_setscheduler(0, SCHED_RR, &sp);
  } else {
    master = dl::open_pty(slave, slave_fd);
    if (master < 0) {
      std::perror("orva-datalogger: pty");
      return 1;
    }
    link = std::string(root) + "/dev/" + port;
    const std::string tmp = link + ".new";
    ::unlink(tmp.c_str());
    if (::symlink(slave.c_str(), tmp.c_str()) != 0 || ::rename(tmp.c_str(), link.c_str()) != 0) {
      std::perror("orva-datalogger: link");
      return 1;
    }
  }
  int control = -1;
  if (!control_path.empty()) {
    // Opened for writing too, so the FIFO never reads as ended between two writers.
    if ((::mkfifo(control_path.c_str(), 0600) != 0 && errno != EEXIST) ||
        (control = ::open(control_path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC)) < 0) {
      std::perror("orva-datalogger: control");
      return 1;
    }
  }
  if (!ready_path.empty()) {
    FILE* r = std::fopen(ready_path.c_str(), "w");
    if (r != nullptr) {
      std::fprintf(r, "ready %s\n", link.c_str());
      std::fclose(r);
    }
  }

  struct sigaction sa {};
  sa.sa_handler = [](int) { g_stop = 1; };
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  dl::Datalogger logger(master, opt);
  logger.on_event = [events](const std::string& line) {
    std::fprintf(events, "datalogger: %s\n", line.c_str());
    std::fflush(events);
  };

  using std::chrono::milliseconds;
  int status = 0;
  if (do_broadcast && !logger.handshake(milliseconds(30000))) {
    logger.on_event("no hello request from the camera");
    status = 1;
  }
  if (status == 0 && do_describe) {
    logger.request(0, 7, {});
    if (!logger.wait_for([](const dl::Frame& f) { return f.signature_ok && f.header().msg_type == 135; },
                         milliseconds(10000))) {
      status = 1;
    }
  }
  for (const auto& [name, value] : sets) {
    if (status != 0) break;
    logger.set_variable("Public", name, value);
    if (!logger.wait_for([](const dl::Frame& f) { return f.signature_ok && f.header().msg_type == 155; },
                         milliseconds(10000))) {
      logger.on_event("no set-variable response for " + name);
      status = 1;
    }
  }
  std::string pending;
  while (!do_exit && !g_stop) {
    logger.pump(milliseconds(control >= 0 ? 50 : 200));
    if (control < 0) continue;
    char buf[512];
    ssize_t n;
    while ((n = ::read(control, buf, sizeof buf)) > 0) pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      command(logger, line);
    }
  }
  if (opt.noise_flip > 0 || opt.noise_drop > 0 || opt.noise_dup > 0) {
    const dl::NoiseTally& t = logger.noise();
    char line[200];
    std::snprintf(line, sizeof line, "noise: %llu bytes, %llu flipped, %llu dropped, %llu duplicated",
                  static_cast<unsigned long long>(t.bytes), static_cast<unsigned long long>(t.flipped),
                  static_cast<unsigned long long>(t.dropped), static_cast<unsigned long long>(t.duplicated));
    logger.on_event(line);
  }
  if (slave_fd >= 0) ::close(slave_fd);
  ::close(master);
  if (control >= 0) ::close(control);
  return status;
}
