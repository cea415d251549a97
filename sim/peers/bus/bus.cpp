// orva-bus: the simulated RS-485 bus, one pair of wires shared by every node.
//
//   orva-bus --dir DIR [--node NAME]... [--echo-node NAME]... [--pty NAME]... [--baud N]
//            [--detect PERCENT] [--record FILE] [--seed N] [--ready FILE]
//
// A --node is a Unix socket DIR/NAME that one program at a time connects to (a camera's dev/ttyS0
// points there, and its simulated RS-485 driver connects; the simulated datalogger does the same).
// A --pty is a pty whose slave appears as DIR/NAME, which any outside program (orva-config, another
// datalogger program) opens as a plain serial line. Sockets hand bytes on at once, where a pty
// passes them through the kernel's deferred work and, on a loaded host, adds milliseconds that
// would widen every node's sensing delay; the pty is there for programs that know only serial
// lines. Every byte a node writes goes on the line at the baud rate (10 bits a byte, from the moment
// the node wrote it, after whatever that node still had on the line) and reaches every other node
// when its last bit has crossed; a plain node does not hear itself (an --echo-node does, below).
// Who may talk when is the nodes' business (the simulated RS-485 driver listens before talking);
// the bus only carries what they do.
//
// The transceivers, as the line treats them:
// - Overlap. While two nodes drive the line at once, the others hear one garbled byte per byte
//   time of the transmission that started first, and nothing of the later one until the earlier
//   ends.
// - Framing errors. A receiver that lost the byte boundaries in an overlap does not find them again
//   until the line has been idle (no node driving it) for a byte time, when the next start bit is a
//   real one: until then every byte it hears (the tail of the later transmission, or a frame that
//   follows without a pause) is lost or garbled, half and half.
// - Collision detection is imperfect. A half-duplex transceiver's receiver sits beside its own
//   driver, which swamps a distant node's weaker signal: a sender comparing its echo with what it
//   sent often reads back its own bytes although the far end heard garble. For each other
//   transmission that overlaps a sender's, the sender's echo shows the overlap (garbled bytes) with
//   the probability --detect (percent, 50 by default: no measured rate for ordinary transceivers
//   with echo comparison was found, so even odds), else its own bytes, clean. The other listeners
//   hear garble either way.
//
// An --echo-node is a packet socket (SOCK_SEQPACKET; the simulated RS-485 driver tells it from a
// plain node by that) whose program hears the line during its own transmissions too, so it can
// compare what it sent with what the line carried, and may cut a transmission short. Each packet
// starts with a tag:
//   to the bus:   'w' BYTES  transmit (as a plain node's write)
//                 's'        stop: the byte on the line goes out whole, the rest of the
//                            transmission is dropped
//   from the bus: 'r' T BYTES  heard from other nodes (as a plain node hears them)
//                 'e' T BYTES  the echo: for each byte time of its own transmission, what its
//                              receiver read back (above)
//                 'd' T        its transmission is over
//                 'f' T BYTES  byte times heard as framing errors, no byte passed on (their
//                              values mean nothing): line activity only
// T is when the packet's last byte had crossed the line (8 bytes, little-endian nanoseconds of
// the monotonic clock), as the real driver knows from its receive interrupts.
// The tags stand in for what the real driver knows from its own timing: which received bytes fell
// in its own transmission.
//
// --record writes one line per transmission, for orva-busview and the benchmark:
//   tx START_US END_US NODE COLLIDED WIRE_HEX [stopped|unseen]
// (microseconds since the bus started; WIRE_HEX the first 48 bytes that went on the line; "stopped"
// when the node cut it short, "unseen" when it collided but its node's echo never showed it), after
// a first line "bus baud=N nodes=A,B,... detect=PERCENT". SIGTERM or SIGINT ends the bus; the node
// links are removed.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

volatile sig_atomic_t g_stop = 0;

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: orva-bus --dir DIR [--node NAME]... [--echo-node NAME]... [--pty NAME]... [--baud N]\n"
               "                [--detect PERCENT] [--record FILE] [--seed N] [--ready FILE]\n");
  std::exit(2);
}

struct Node {
  std::string name;
  std::string link;
  bool socket = false;
  bool echo = false;  // a packet socket with the echo (above)
  // A pty node: the bus reads and writes the master; the slave is held open so the line stays up
  // while no program has it open. A socket node: the bus listens, and the one connected program
  // (the latest) is the node; "master" is then that connection.
  int master = -1;
  int slave = -1;
  int listener = -1;
};

struct Transmission {
  uint64_t id;
  size_t node;
  Clock::time_point start;
  std::vector<uint8_t> bytes;
  size_t heard = 0;  // bytes whose time on the line is over
  bool collided = false;
  bool stopped = false;  // cut short by its node
  bool echo_garbled = false;  // its node's echo showed a collision
  // The transmissions that overlapped this one, each with whether this one's echo shows it: drawn
  // once per pair, as a far node's signal is weak or strong at this receiver for its whole overlap.
  std::vector<std::pair<uint64_t, bool>> overlapped{};
};

// Packet tags of an echo node.
constexpr uint8_t kTagWrite = 'w', kTagStop = 's', kTagHeard = 'r', kTagEcho = 'e', kTagDone = 'd', kTagLost = 'f';
constexpr size_t kPacketMax = 4096;  // bytes after the tag in one packet to a node

// What one node is handed at one pass: plain bytes, or an echo node's packets in line order.
// An echo node's packet carries, after its tag, when its last byte had crossed the line (the
// monotonic clock in nanoseconds, 8 bytes little-endian): a driver's receive interrupt knows that,
// however late the host runs the program that reads it.
struct Outbox {
  static constexpr size_t kStamp = 8;
  std::vector<uint8_t> bytes;
  std::vector<std::vector<uint8_t>> packets;

  void put(const Node& n, uint8_t tag, uint8_t b, Clock::time_point due) {
    if (!n.echo) {
      if (tag == kTagHeard) bytes.push_back(b);
      return;
    }
    if (packets.empty() || packets.back()[0] != tag || packets.back().size() > kPacketMax) start(tag);
    packets.back().push_back(b);
    stamp(due);
  }
  void done(const Node& n, Clock::time_point due) {
    if (!n.echo) return;
    start(kTagDone);
    stamp(due);
  }

 private:
  void start(uint8_t tag) {
    packets.emplace_back(1 + kStamp, 0);
    packets.back()[0] = tag;
  }
  void stamp(Clock::time_point due) {
    const auto ns = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(due.time_since_epoch()).count());
    for (size_t i = 0; i < kStamp; ++i) packets.back()[1 + i] = static_cast<uint8_t>(ns >> (8 * i));
  }
};

class Bus {
 public:
  Bus(std::vector<Node> nodes, long baud, int detect_pct, FILE* record, uint64_t seed)
      : nodes_(std::move(nodes)), byte_time_(std::chrono::nanoseconds(10 * 1000000000LL / baud)),
        detect_(detect_pct / 100.0), record_(record), rng_(seed), t0_(Clock::now()) {
    if (record_ != nullptr) {
      std::fprintf(record_, "bus baud=%ld nodes=", baud);
      for (size_t i = 0; i < nodes_.size(); ++i) std::fprintf(record_, "%s%s", i ? "," : "", nodes_[i].name.c_str());
      std::fprintf(record_, " detect=%d\n", detect_pct);
      std::fflush(record_);
    }
  }

  void run() {
    std::vector<pollfd> pfds(2 * nodes_.size());
    while (!g_stop) {
      for (size_t i = 0; i < nodes_.size(); ++i) {
        pfds[2 * i] = {nodes_[i].master, POLLIN, 0};
        pfds[2 * i + 1] = {nodes_[i].listener, POLLIN, 0};
      }
      timespec ts{0, 200000000};  // idle: look at the stop flag now and then
      timespec* tsp = &ts;
      if (!active_.empty()) {
        auto wait = std::max(Clock::duration::zero(), next_due() - Clock::now());
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(wait).count();
        ts = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
      }
      int r = ppoll(pfds.data(), pfds.size(), tsp, nullptr);
      if (r < 0 && errno != EINTR) break;
      const Clock::time_point now = Clock::now();
      for (size_t i = 0; r > 0 && i < nodes_.size(); ++i) {
        if (pfds[2 * i + 1].revents & POLLIN) attach(nodes_[i]);
        if (pfds[2 * i].revents & (POLLIN | POLLHUP)) take(i, now);
      }
      carry(Clock::now());
    }
  }

 private:
  // Bytes handed on together: about 0.35 ms of line at 115200, so the nodes hear a frame as it goes
  // (how soon a node senses another's frame, and so how close two starts must be to collide).
  // Single bytes would narrow that, but cost the bus about three times the CPU and every node a
  // write per byte to hold until its program reads; with collisions detected, not worth it.
  static constexpr size_t kStep = 4;

  Clock::time_point slot_end(const Transmission& t, size_t k) const {
    return t.start + byte_time_ * static_cast<long>(k + 1);
  }
  Clock::time_point end_of(const Transmission& t) const { return slot_end(t, t.bytes.size() - 1); }

  Clock::time_point next_due() const {
    Clock::time_point due = Clock::time_point::max();
    for (const auto& t : active_) {
      size_t k = std::min(t.bytes.size() - 1, t.heard + kStep - 1);
      due = std::min(due, slot_end(t, k));
    }
    return due;
  }

  static void attach(Node& n) {
    int c = ::accept4(n.listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c < 0) return;
    if (n.master >= 0) ::close(n.master);
    n.master = c;
  }

  void take(size_t i, Clock::time_point now) {
    Node& node = nodes_[i];
    ssize_t n = ::read(node.master, in_.data(), in_.size());
    if (n == 0 && node.socket) {  // the program left the bus
      ::close(node.master);
      node.master = -1;
      return;
    }
    if (n <= 0) return;
    const uint8_t* p = in_.data();
    size_t len = static_cast<size_t>(n);
    if (node.echo) {
      if (p[0] == kTagStop) {
        stop(i, now);
        return;
      }
      if (p[0] != kTagWrite || len < 2) return;
      ++p;
      --len;
    }
    // A node still on the line goes on after its last byte; otherwise it starts now.
    for (auto& t : active_) {
      if (t.node == i && end_of(t) >= now) {
        t.bytes.insert(t.bytes.end(), p, p + len);
        return;
      }
    }
    active_.push_back(Transmission{next_id_++, i, now, std::vector<uint8_t>(p, p + len)});
  }

  // An echo node drops out of its transmission: the byte on the line goes out whole.
  void stop(size_t i, Clock::time_point now) {
    for (auto& t : active_) {
      if (t.node != i) continue;
      const auto started = static_cast<size_t>((now - t.start) / byte_time_) + 1;
      const size_t keep = std::max(t.heard, std::min(t.bytes.size(), started));
      if (keep < t.bytes.size()) {
        t.bytes.resize(keep);
        t.stopped = true;
      }
    }
  }

  // Hands on every byte whose time on the line is over, in the order the line carried them (a
  // node's stream, its echo included, is in line order).
  void carry(Clock::time_point now) {
    std::sort(active_.begin(), active_.end(),
              [](const Transmission& a, const Transmission& b) { return a.start < b.start; });
    std::vector<Outbox> out(nodes_.size());
    std::vector<bool> talking(nodes_.size());
    for (;;) {
      // The byte due first; of two due together, the one of the transmission that started first.
      size_t x = active_.size();
      Clock::time_point first = Clock::time_point::max();
      for (size_t y = 0; y < active_.size(); ++y) {
        const Transmission& t = active_[y];
        if (t.heard < t.bytes.size() && slot_end(t, t.heard) <= now && slot_end(t, t.heard) < first) {
          first = slot_end(t, t.heard);
          x = y;
        }
      }
      if (x == active_.size()) break;
      Transmission& t = active_[x];
      const Clock::time_point s0 = first - byte_time_, s1 = first;
      bool overlap = false, later = false;
      std::fill(talking.begin(), talking.end(), false);
      talking[t.node] = true;
      for (size_t y = 0; y < active_.size(); ++y) {
        if (y == x) continue;
        Transmission& o = active_[y];
        if (o.start < s1 && end_of(o) > s0) {
          overlap = true;
          o.collided = true;
          talking[o.node] = true;
          if (y < x) later = true;  // the earlier one carries this byte time
        }
      }
      // What the listeners' receivers make of this byte time (a frame from a node whose byte
      // boundaries they lost reads as noise until the line has idled for a byte time).
      if (desync_ && s0 - last_driven_ >= byte_time_) desync_ = false;
      last_driven_ = std::max(last_driven_, s1);
      bool heard = true;
      uint8_t b = t.bytes[t.heard];
      if (overlap) {
        t.collided = true;
        desync_ = true;
        b = static_cast<uint8_t>(rng_());
      } else if (desync_) {
        heard = (rng_() & 1) != 0;
        b = static_cast<uint8_t>(rng_());
      }
      if (!later) {
        for (size_t k = 0; k < nodes_.size(); ++k) {
          if (!talking[k]) out[k].put(nodes_[k], heard ? kTagHeard : kTagLost, b, s1);
        }
      }
      // A talking node's receiver hears the line during its own byte times only, and its own
      // driver there unless the overlapping signal shows through.
      uint8_t echo = t.bytes[t.heard];
      if (overlap && echo_shows_overlap(t)) {
        echo = static_cast<uint8_t>(rng_());
        if (echo == t.bytes[t.heard]) echo ^= 0x01;
        t.echo_garbled = true;
      }
      out[t.node].put(nodes_[t.node], kTagEcho, echo, s1);
      if (++t.heard == t.bytes.size()) out[t.node].done(nodes_[t.node], s1);
    }
    for (size_t k = 0; k < nodes_.size(); ++k) {
      // A node that does not read loses what its receive buffer cannot hold, as a UART would.
      const int fd = nodes_[k].master;
      if (fd < 0) continue;
      if (!out[k].bytes.empty() && ::write(fd, out[k].bytes.data(), out[k].bytes.size()) < 0) continue;
      for (const auto& pkt : out[k].packets) {
        if (::send(fd, pkt.data(), pkt.size(), MSG_NOSIGNAL) < 0) break;
      }
    }
    for (auto it = active_.begin(); it != active_.end();) {
      if (it->heard == it->bytes.size()) {
        record(*it);
        it = active_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Whether t's echo shows any of the transmissions overlapping its current byte time.
  bool echo_shows_overlap(Transmission& t) {
    const Clock::time_point s1 = slot_end(t, t.heard), s0 = s1 - byte_time_;
    bool shows = false;
    for (const Transmission& o : active_) {
      if (o.id == t.id || !(o.start < s1 && end_of(o) > s0)) continue;
      auto it = std::find_if(t.overlapped.begin(), t.overlapped.end(), [&](const auto& p) { return p.first == o.id; });
      if (it == t.overlapped.end()) {
        t.overlapped.emplace_back(o.id, std::uniform_real_distribution<double>(0, 1)(rng_) < detect_);
        it = t.overlapped.end() - 1;
      }
      shows = shows || it->second;
    }
    return shows;
  }

  void record(const Transmission& t) {
    if (record_ == nullptr) return;
    auto us = [this](Clock::time_point p) {
      return static_cast<long long>(std::chrono::duration_cast<std::chrono::microseconds>(p - t0_).count());
    };
    std::fprintf(record_, "tx %lld %lld %s %d ", us(t.start), us(end_of(t)), nodes_[t.node].name.c_str(),
                 t.collided ? 1 : 0);
    for (size_t i = 0; i < t.bytes.size() && i < 48; ++i) std::fprintf(record_, "%02x", t.bytes[i]);
    std::fprintf(record_, t.stopped ? " stopped\n" : t.collided && !t.echo_garbled ? " unseen\n" : "\n");
    std::fflush(record_);
  }
  std::vector<Node> nodes_;
  Clock::duration byte_time_;
  double detect_;  // chance that a sender's echo shows an overlapping transmission
  FILE* record_;
  std::mt19937_64 rng_;
  Clock::time_point t0_;
  std::vector<Transmission> active_;
  uint64_t next_id_ = 0;
  // The listeners lost the byte boundaries in an overlap; the line last driven until then.
  bool desync_ = false;
  Clock::time_point last_driven_{};
  std::vector<uint8_t> in_ = std::vector<uint8_t>(65536);  // one read: an echo node's packet whole
};

bool open_socket_node(Node& n) {
  n.listener = ::socket(AF_UNIX, (n.echo ? SOCK_SEQPACKET : SOCK_STREAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (n.listener < 0 || n.link.size() >= sizeof a.sun_path) return false;
  std::memcpy(a.sun_path, n.link.c_str(), n.link.size() + 1);
  ::unlink(n.link.c_str());
  return ::bind(n.listener, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(n.listener, 4) == 0;
}

bool open_node(Node& n) {
  if (n.socket) return open_socket_node(n);
  n.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (n.master < 0) return false;
  char name[128];
  if (grantpt(n.master) != 0 || unlockpt(n.master) != 0 || ptsname_r(n.master, name, sizeof name) != 0) return false;
  n.slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (n.slave < 0) return false;
  termios t{};
  tcgetattr(n.slave, &t);
  cfmakeraw(&t);
  tcsetattr(n.slave, TCSANOW, &t);
  const std::string tmp = n.link + ".new";
  ::unlink(tmp.c_str());
  return ::symlink(name, tmp.c_str()) == 0 && ::rename(tmp.c_str(), n.link.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir, record_path, ready_path;
  std::vector<std::string> names;
  long baud = 115200;
  int detect_pct = 50;
  uint64_t seed = 1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto arg = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (a == "--dir") {
      dir = arg();
    } else if (a == "--node" || a == "--echo-node" || a == "--pty") {
      std::string n = arg();
      if (n.empty() || n.find('/') != std::string::npos || n[0] == '.') usage();
      names.push_back((a == "--pty" ? "p:" : a == "--echo-node" ? "e:" : "s:") + n);
    } else if (a == "--baud") {
      baud = std::strtol(arg().c_str(), nullptr, 10);
      if (baud < 300 || baud > 4000000) usage();
    } else if (a == "--detect") {
      char* end = nullptr;
      const std::string v = arg();
      detect_pct = static_cast<int>(std::strtol(v.c_str(), &end, 10));
      if (v.empty() || *end != '\0' || detect_pct < 0 || detect_pct > 100) usage();
    } else if (a == "--record") {
      record_path = arg();
    } else if (a == "--seed") {
      seed = std::strtoull(arg().c_str(), nullptr, 10);
    } else if (a == "--ready") {
      ready_path = arg();
    } else {
      usage();
    }
  }
  if (dir.empty() || names.empty()) usage();

  std::vector<Node> nodes;
  for (const auto& n : names) {
    Node node;
    node.socket = n[0] != 'p';
    node.echo = n[0] == 'e';
    node.name = n.substr(2);
    node.link = dir + "/" + node.name;
    if (!open_node(node)) {
      std::perror(("orva-bus: node " + n).c_str());
      return 1;
    }
    nodes.push_back(std::move(node));
  }
  FILE* record = nullptr;
  if (!record_path.empty() && (record = std::fopen(record_path.c_str(), "w")) == nullptr) {
    std::perror("orva-bus: record");
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = [](int) { g_stop = 1; };
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  if (!ready_path.empty()) {
    if (FILE* r = std::fopen(ready_path.c_str(), "w")) {
      std::fprintf(r, "ready %s\n", dir.c_str());
      std::fclose(r);
    }
  }

  // The line's timing is the simulation's: under the real-time policy (where the user may) the
  // bus hands bytes on when they are due, not when a loaded host gets round to it. Above sornet's
  // main loop and the datalogger (6): a wire never waits for a node's processor.
  sched_param sp{};
  sp.sched_priority = 7;
  sched_setscheduler(0, SCHED_RR, &sp);

  Bus bus(nodes, baud, detect_pct, record, seed);
  bus.run();

  for (auto& n : nodes) {
    ::unlink(n.link.c_str());
    if (n.slave >= 0) ::close(n.slave);
    if (n.master >= 0) ::close(n.master);
    if (n.listener >= 0) ::close(n.listener);
  }
  if (record != nullptr) std::fclose(record);
  return 0;
}
