// orva-config: read and change the camera's settings over its serial link, as a technician does
// from a laptop on the datalogger's side of the cable (or on the simulated camera's line).
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "common/program_info.h"
#include "config_proto.h"
#include "link_wire.h"

using namespace orva_config;

namespace {

constexpr const char* kUsage =
    "usage: orva-config --port PATH [--baud N] [--camera ADDR] [--security CODE] [--own ADDR]\n"
    "                   [--short] [--timeout SECONDS] COMMAND [ARGS]...\n"
    "commands (several may follow one another):\n"
    "  list                 every setting: number, name, size, read-only mark, value\n"
    "  get ID...            the settings with these numbers\n"
    "  set ID=VALUE...      change settings (kept only after commit)\n"
    "  commit               store the changes; the camera restarts its link with them\n"
    "  cancel               drop the changes not committed\n"
    "  factory-reset        restore the defaults (commit to store them)\n"
    "  keep-open, close     keep the configuration period open, or end it without storing\n"
    "       orva-config --help | --version\n"
    "exit status: 0 done, 1 the camera refused or did not answer, 2 usage error\n";

[[noreturn]] void usage_error(const std::string& why) {
  std::fprintf(stderr, "orva-config: %s\n%s", why.c_str(), kUsage);
  std::exit(2);
}

long number(const char* opt, const char* s, long lo, long hi) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(s, &end, 0);
  if (errno != 0 || end == s || *end != '\0' || v < lo || v > hi) {
    usage_error(std::string(opt) + ": '" + s + "' is not a number from " + std::to_string(lo) + " to " +
                std::to_string(hi));
  }
  return v;
}

speed_t speed_of(long baud) {
  switch (baud) {
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    default: return B0;
  }
}

class Link {
 public:
  Link(int fd, Addressing a, std::chrono::milliseconds timeout) : fd_(fd), a_(a), timeout_(timeout) {
    tran_ = static_cast<uint8_t>(getpid());
  }

  // Sends the request build(tran) and returns the body of its reply; a few tries, each with a new
  // transaction number so a late answer to an earlier try is never taken for this one.
  std::optional<std::vector<uint8_t>> exchange(uint8_t type, const std::function<std::vector<uint8_t>(uint8_t)>& build) {
    for (int attempt = 0; attempt < kTries; ++attempt) {
      const uint8_t tran = ++tran_;
      const std::vector<uint8_t> wire = encode(build(tran));
      if (wire.empty()) {
        std::fprintf(stderr, "orva-config: request too long for one frame\n");
        return std::nullopt;
      }
      if (!write_all(wire)) return std::nullopt;
      const auto deadline = std::chrono::steady_clock::now() + timeout_;
      for (;;) {
        while (auto payload = decoder_.next()) {
          if (auto body = reply_body(a_, type, tran, *payload)) return body;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd_, POLLIN, 0};
        int r = poll(&p, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        uint8_t buf[512];
        ssize_t n = ::read(fd_, buf, sizeof buf);
        if (n > 0) decoder_.feed({buf, static_cast<size_t>(n)});
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
          std::fprintf(stderr, "orva-config: reading the port: %s\n", std::strerror(errno));
          return std::nullopt;
        }
      }
    }
    std::fprintf(stderr,
                 "orva-config: no answer from the camera at address %u (check the port, baud rate, camera "
                 "address and security code)\n",
                 static_cast<unsigned>(a_.camera));
    return std::nullopt;
  }

  const Addressing& addressing() const { return a_; }

 private:
  static constexpr int kTries = 3;

  bool write_all(const std::vector<uint8_t>& w) {
    size_t done = 0;
    while (done < w.size()) {
      ssize_t n = ::write(fd_, w.data() + done, w.size() - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
      } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
        std::fprintf(stderr, "orva-config: writing the port: %s\n", std::strerror(errno));
        return false;
      } else {
        pollfd p{fd_, POLLOUT, 0};
        poll(&p, 1, 100);
      }
    }
    return true;
  }

  int fd_;
  Addressing a_;
  std::chrono::milliseconds timeout_;
  Decoder decoder_;
  uint8_t tran_;
};

void print_setting(const Setting& s) {
  std::printf("%3u  %-26.*s %4u %-2s  %s\n", static_cast<unsigned>(s.id), static_cast<int>(setting_name(s.id).size()),
              setting_name(s.id).data(), static_cast<unsigned>(s.size), s.read_only ? "ro" : "",
              format_value(s).c_str());
}

std::optional<GetReply> get_range(Link& link, uint16_t first, uint16_t last) {
  auto body = link.exchange(kConfigGetSettings, [&](uint8_t tran) { return get_request(link.addressing(), tran, first, last); });
  if (!body) return std::nullopt;
  auto reply = parse_get_reply(*body);
  if (!reply) std::fprintf(stderr, "orva-config: malformed get-settings answer\n");
  return reply;
}

int cmd_list(Link& link) {
  uint16_t first = 1;
  for (;;) {
    auto reply = get_range(link, first, kSettingHighestId);
    if (!reply) return 1;
    for (const Setting& s : reply->settings) print_setting(s);
    if (!reply->more) return 0;
    if (reply->settings.empty() || reply->settings.back().id < first) {
      std::fprintf(stderr, "orva-config: the camera's answer did not move past setting %u\n", first);
      return 1;
    }
    if (reply->settings.back().id >= kSettingHighestId) return 0;
    first = static_cast<uint16_t>(reply->settings.back().id + 1);
  }
}

int cmd_get(Link& link, const std::vector<uint16_t>& ids) {
  int status = 0;
  for (uint16_t id : ids) {
    auto reply = get_range(link, id, id);
    if (!reply) return 1;
    if (reply->settings.size() != 1 || reply->settings[0].id != id) {
      std::fprintf(stderr, "orva-config: setting %u: %s\n", id, outcome_message(kConfigNoSuchSetting).c_str());
      status = 1;
      continue;
    }
    print_setting(reply->settings[0]);
  }
  return status;
}

int cmd_set(Link& link, const std::vector<SetEntry>& entries) {
  // Several messages when the values would not fit in one modest frame.
  constexpr size_t kBodyMax = 240;
  int status = 0;
  size_t k = 0;
  while (k < entries.size()) {
    std::vector<SetEntry> batch;
    size_t bytes = 0;
    while (k < entries.size() && (batch.empty() || bytes + 4 + entries[k].value.size() <= kBodyMax)) {
      bytes += 4 + entries[k].value.size();
      batch.push_back(entries[k++]);
    }
    auto body = link.exchange(kConfigSetSettings, [&](uint8_t tran) { return set_request(link.addressing(), tran, batch); });
    if (!body) return 1;
    auto outcomes = parse_set_reply(*body);
    if (!outcomes || outcomes->size() != batch.size()) {
      std::fprintf(stderr, "orva-config: malformed set-settings answer\n");
      return 1;
    }
    for (size_t i = 0; i < batch.size(); ++i) {
      const Outcome& o = (*outcomes)[i];
      const std::string_view name = setting_name(o.id);
      std::printf("setting %u%s%.*s%s: %s\n", static_cast<unsigned>(o.id), name.empty() ? "" : " (",
                  static_cast<int>(name.size()), name.data(), name.empty() ? "" : ")", outcome_message(o.outcome).c_str());
      if (o.outcome != kConfigStored || o.id != batch[i].id) status = 1;
    }
  }
  return status;
}

int cmd_control(Link& link, Action action) {
  auto body = link.exchange(kConfigControl, [&](uint8_t tran) { return control_request(link.addressing(), tran, action); });
  if (!body) return 1;
  if (body->size() != 1 || (*body)[0] != expected_reply(action)) {
    std::fprintf(stderr, "orva-config: unexpected answer to the control request\n");
    return 1;
  }
  std::printf("%s\n", action_message(action));
  return 0;
}

int open_port(const char* path, long baud) {
  int fd = ::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "orva-config: cannot open %s: %s\n", path, std::strerror(errno));
    return -1;
  }
  termios t{};
  if (tcgetattr(fd, &t) == 0) {
    cfmakeraw(&t);
    cfsetispeed(&t, speed_of(baud));
    cfsetospeed(&t, speed_of(baud));
    t.c_cflag |= CREAD | CLOCAL;
    if (tcsetattr(fd, TCSANOW, &t) != 0) {
      std::fprintf(stderr, "orva-config: cannot set up %s: %s\n", path, std::strerror(errno));
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

struct Step {
  enum Kind { list, get, set, control } kind;
  Action action{};
  std::vector<uint16_t> ids;
  std::vector<SetEntry> entries;
};

bool is_command(const std::string& w) {
  return w == "list" || w == "get" || w == "set" || w == "commit" || w == "cancel" || w == "factory-reset" ||
         w == "keep-open" || w == "close";
}

}  // namespace

int main(int argc, char** argv) {
  const char* port = nullptr;
  long baud = 115200;
  Addressing a;
  long timeout_s = 2;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string o = argv[i];
    auto arg = [&]() -> const char* {
      if (i + 1 >= argc) usage_error(o + " needs a value");
      return argv[++i];
    };
    if (o == "-h" || o == "--help") {
      return program_info_print(ProgramInfo::help, "orva-config", kUsage);
    } else if (o == "--version") {
      return program_info_print(ProgramInfo::version, "orva-config", kUsage);
    } else if (o == "-p" || o == "--port") {
      port = arg();
    } else if (o == "-b" || o == "--baud") {
      baud = number("--baud", arg(), 1, 4000000);
      if (speed_of(baud) == B0) usage_error("--baud: one of 9600, 19200, 38400, 57600, 115200");
    } else if (o == "-a" || o == "--camera") {
      a.camera = static_cast<uint16_t>(number("--camera", arg(), 0, 4095));
    } else if (o == "-s" || o == "--security") {
      a.security = static_cast<uint16_t>(number("--security", arg(), 0, 65535));
    } else if (o == "--own") {
      a.own = static_cast<uint16_t>(number("--own", arg(), 0, 4095));
    } else if (o == "--short") {
      a.short_frames = true;
    } else if (o == "-t" || o == "--timeout") {
      timeout_s = number("--timeout", arg(), 1, 3600);
    } else if (!o.empty() && o[0] == '-') {
      usage_error("unknown option " + o);
    } else {
      break;
    }
  }
  if (port == nullptr) usage_error("--port is required");
  if (i >= argc) usage_error("no command");

  std::vector<Step> steps;
  while (i < argc) {
    const std::string w = argv[i++];
    if (!is_command(w)) usage_error("unknown command '" + w + "'");
    Step s{};
    if (w == "list") {
      s.kind = Step::list;
    } else if (w == "get" || w == "set") {
      s.kind = w == "get" ? Step::get : Step::set;
      for (; i < argc && !is_command(argv[i]); ++i) {
        const std::string item = argv[i];
        const size_t eq = item.find('=');
        if (s.kind == Step::set && eq == std::string::npos) usage_error("set: '" + item + "' is not ID=VALUE");
        const std::string id_text = s.kind == Step::set ? item.substr(0, eq) : item;
        const uint16_t id = static_cast<uint16_t>(number(w.c_str(), id_text.c_str(), 1, kSettingHighestId));
        if (s.kind == Step::get) {
          s.ids.push_back(id);
          continue;
        }
        Parsed p = parse_value(id, std::string_view(item).substr(eq + 1));
        if (!p.error.empty()) usage_error("set: " + p.error);
        s.entries.push_back({id, std::move(p.value)});
      }
      if (s.ids.empty() && s.entries.empty()) usage_error(w + " needs at least one setting");
    } else {
      s.kind = Step::control;
      s.action = w == "commit"          ? Action::commit
                 : w == "cancel"        ? Action::cancel
                 : w == "factory-reset" ? Action::factory_reset
                 : w == "keep-open"     ? Action::keep_open
                                        : Action::close;
    }
    steps.push_back(std::move(s));
  }

  const int fd = open_port(port, baud);
  if (fd < 0) return 1;
  Link link(fd, a, std::chrono::seconds(timeout_s));
  int status = 0;
  for (const Step& s : steps) {
    int r = 0;
    switch (s.kind) {
      case Step::list: r = cmd_list(link); break;
      case Step::get: r = cmd_get(link, s.ids); break;
      case Step::set: r = cmd_set(link, s.entries); break;
      case Step::control: r = cmd_control(link, s.action); break;
    }
    std::fflush(stdout);
    if (r != 0) status = r;
    // A later step would act on a camera that did not take this one (or did not answer).
    if (r != 0) break;
  }
  ::close(fd);
  return status;
}
