// Simulated RS-485 serial driver on /dev/ttyS0: the line is whatever $ORVA_ROOT/dev/ttyS0 leads to,
// a pty to the simulated datalogger (one camera, point to point) or a node socket of the simulated
// bus (orva-bus), which carries every node's bytes to every other node at the line rate. The driver's
// private requests are served here. Written bytes are held until the transmit request, as the
// driver sends a frame only when told to.
//
// How the driver gains the bus (the camera's real driver keeps this to itself; this is our model of
// a plausible one, run from its receive interrupts):
// - Listening. The receiver is always on, so the driver knows when each byte crossed the line and
//   follows the frames on it (sim/peers/bus/line_watch.h, the rules every node of the simulated
//   bus keeps): whether a frame is in progress, who sent the last whole frame to whom, and which
//   nodes have been making requests lately.
// - Reply window. After a whole frame that is not a reply, its addressee alone may talk, at once;
//   the driver of any other node keeps off the line for the window (20 ms and ten byte times:
//   the datalogger's turnaround, and sornet's 10 ms input loop when a camera is the addressee),
//   and for as long as the addressee goes on answering. So the datalogger's acknowledgement of a
//   chunk always has the line first.
// - Turns. Otherwise the active nodes take turns, ranked by address after the last requester, a
//   slot each (2 ms and five byte times: more than the time one node takes to sense another's
//   start on a loaded host, the bus handing bytes on four at a time). A driver whose frame is ready
//   when its turn comes sends it then, one whose frame came later the same turn a round later. One
//   whose frame collided, or that the others do not know yet (no answered request of its own in the
//   last ten seconds, or no node address), tries the slot that opens each round, with a chance of
//   one in two halved for each collision of this frame and each frame sent since one for this node
//   last came in (up to 16 times); on a line that stays quiet, a random slot after every turn.
//   After kGiveUp of waiting it takes the next open slot for sure, not trying its chance (16 busy
//   cameras leave it only a few rounds a second, and sending into a busy line only collides), and
//   after twice kGiveUp it transmits anyway, as a driver must not block its caller for ever.
// - Collision detection (on an echo node of the bus, a packet socket; a plain node does not echo a
//   node's own bytes, as a transceiver whose receiver is off while it sends): the driver compares
//   the echo with what it sent; the echo never reaches sornet, and the transmit request returns
//   once the frame is off the line (a request's, once its reply is in: below). The transceiver's
//   own driver swamps a distant node's signal, so the echo shows a collision only sometimes (the
//   bus's detection rate); one it shows stops the send at the first differing byte (the byte on
//   the wire goes out whole), and the driver sends
//   the whole frame again on a random back-off, up to kSendAttempts sends in all; after that the
//   frame is lost and the protocol's resend recovers (the request then answers 2). A collision the
//   echo does not show passes as a frame sent whole: the far end heard garble and never answers.
//   The echo of a frame's head is looked at every kFifoTrigger byte times, where a node that
//   listens first can start, and four times less often over the rest. The other nodes hear an
//   aborted send as an opening sync and a few bytes, with no closing sync: the line counts as busy
//   until it has been silent for a while, and the next frame's opening sync ends it as a frame
//   whose signature fails.
// - Unanswered requests. A whole frame that owes its sender a reply (line_watch.h) is followed to
//   its reply window's end before the transmit request returns (the reply, usually well inside it,
//   then waits in the receive buffer). No reply by then, or garble or another node's frame in its
//   place, most likely means a collision the echo did not show, or one that spoiled the reply: the
//   driver sends the frame again on the back-off of a collision, up to kUnansweredResends times
//   (within kSendAttempts), and stops if the reply comes in late meanwhile; after that the frame
//   counts as sent and the protocol's response time-out takes over. So an unseen collision costs
//   tens of milliseconds, not the protocol's 5 s resend. A duplicate reaches the addressee only when
//   the first copy came through and its reply was lost or late; the protocol tolerates that (a
//   chunk is written again where its offset says, a stale acknowledgement is ignored).
// - Receive filter: once the extensions are on (0x5464) and sornet has given the node address
//   (0x5466, before every frame, so from the first frame the camera sends), the driver passes up
//   only frames whose destination physical address is the node's own or the broadcast address
//   4095. Short frames (link state 15) carry no address, so a filtering driver drops them; before
//   its first frame, or with the extensions off, the driver passes every byte as received.
//
// Fault switches: rs485.open (node absent), rs485.ext (extensions refused),
// rs485.transmit (transmit fails), rs485.poll (poll fails).
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "drivers/faults.h"
#include "peers/bus/line_watch.h"
#include "platform/paths.h"
#include "platform/rs485.h"
#include "platform/sim_device.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::microseconds;

constexpr uint8_t kSync = 0xBD;
constexpr uint8_t kQuote = 0xBC;

class Rs485Driver : public platform_sim::Device {
 public:
  int open(const char* path, int flags) override {
    if (sim::fault_hit("rs485.open")) return -ENOENT;
    const std::string line = platform_path(path);
    int fd = ::open(line.c_str(), flags | O_CLOEXEC);
    bool echo = false;
    if (fd < 0 && errno == ENXIO) fd = connect_bus(line, flags, echo);
    if (fd < 0) return -errno;
    std::lock_guard<std::mutex> g(mu_);
    ports_.erase(fd);
    Port& port = ports_.emplace(fd, Port{busline::timing(baud(fd))}).first->second;
    port.echo = echo;
    // Not from the pid: every simulated camera's sornet has the same one in its own namespace.
    port.rng.seed(std::random_device{}());
    return fd;
  }

  int close(int fd) override {
    {
      std::lock_guard<std::mutex> g(mu_);
      ports_.erase(fd);
    }
    return ::close(fd) == 0 ? 0 : -errno;
  }

  ssize_t write(int fd, const void* buf, size_t count) override {
    std::lock_guard<std::mutex> g(mu_);
    auto it = ports_.find(fd);
    if (it == ports_.end()) return -EBADF;
    auto& out = it->second.pending;
    if (out.size() + count > kHoldMax) return -ENOSPC;
    const auto* p = static_cast<const uint8_t*>(buf);
    out.insert(out.end(), p, p + count);
    return static_cast<ssize_t>(count);
  }

  int ioctl(int fd, unsigned long request, void* arg) override {
    std::lock_guard<std::mutex> g(mu_);
    auto it = ports_.find(fd);
    if (it == ports_.end()) return -EBADF;
    Port& port = it->second;
    switch (request) {
      case kRs485EnableExt:
        if (arg == nullptr) return -EFAULT;
        if (sim::fault_hit("rs485.ext")) return 0;
        port.ext = *static_cast<int*>(arg) == 1;
        return 1;
      case kRs485SetAddress:
        if (arg == nullptr) return -EFAULT;
        std::memcpy(&port.addr, arg, sizeof port.addr);
        port.addressed = true;
        return 0;
      case kRs485Transmit: {
        if (sim::fault_hit("rs485.transmit")) {
          port.pending.clear();
          return 1;
        }
        if (port.echo) {
          const int r = transmit_watching(fd, port);
          port.pending.clear();
          return r;
        }
        wait_for_turn(fd, port, false, 0);
        if (filtering(port)) ++port.unanswered;
        size_t done = 0;
        while (done < port.pending.size()) {
          ssize_t n = ::write(fd, port.pending.data() + done, port.pending.size() - done);
          if (n < 0 && errno == EAGAIN) {
            usleep(1000);
            continue;
          }
          if (n <= 0) break;
          done += static_cast<size_t>(n);
        }
        bool all = done == port.pending.size();
        if (all) {
          port.watch.sent(port.pending, Clock::now() + std::chrono::microseconds(10 * 1000000LL / baud(fd)) *
                                                          static_cast<long>(port.pending.size()));
        }
        port.pending.clear();
        return all ? 0 : 2;
      }
      case kRs485Poll: {
        if (sim::fault_hit("rs485.poll")) return -EIO;
        int r = drain(fd, port);
        if (r < 0) return r;
        return static_cast<int>(std::min(port.ready.size(), kRs485ReadMax));
      }
      case kRs485Read: {
        if (arg == nullptr) return -EFAULT;
        int r = drain(fd, port);
        if (r < 0) return r;
        size_t n = std::min(port.ready.size(), kRs485ReadMax);
        if (n == 0) return 0;  // an empty buffer's data() may be null, which memcpy must not get
        std::memcpy(arg, port.ready.data(), n);
        port.ready.erase(port.ready.begin(), port.ready.begin() + static_cast<long>(n));
        return static_cast<int>(n);
      }
      default:
        return -ENOTTY;
    }
  }

 private:
  static constexpr size_t kHoldMax = 8192;
  static constexpr size_t kFrameMax = 4096;  // longer than anything sornet can take whole
  static constexpr auto kGiveUp = std::chrono::seconds(1);
  // Sends of one frame that may end in a collision before the protocol's own resend takes over.
  static constexpr unsigned kSendAttempts = 6;
  // Of them, sends again of a request sent whole whose reply never came: a duplicate reaches the
  // addressee when only the reply was lost, and an addressee that is gone is not worth more.
  static constexpr unsigned kUnansweredResends = 2;
  static constexpr long long kFifoTrigger = 12;  // bytes of echo looked at together
  static constexpr long long kWatchedHead = 36;  // bytes at a frame's start watched closely
  // Packet tags of the bus's echo node (sim/peers/bus/bus.cpp).
  static constexpr uint8_t kTagWrite = 'w', kTagStop = 's', kTagHeard = 'r', kTagEcho = 'e', kTagDone = 'd',
                           kTagLost = 'f';
  static constexpr size_t kStamp = 8;  // the line time after each packet's tag

  struct Port {
    explicit Port(busline::Timing t) : watch(t) {}
    busline::LineWatch watch;
    std::vector<uint8_t> pending;  // written, not yet transmitted
    std::vector<uint8_t> ready;    // received and passed by the filter, for sornet
    bool ext = false;
    bool addressed = false;
    uint32_t addr = 0;
    // The frame being received while the filter is on: its wire bytes from the opening sync, and
    // the first two unquoted bytes (they hold the link state and the destination address).
    bool in_frame = false;
    bool quoted = false;
    std::vector<uint8_t> raw;
    uint8_t head[2] = {};
    size_t head_len = 0;
    std::mt19937_64 rng;
    // Frames sent since a frame for this node last came in: a frame sent again unanswered was
    // most likely lost to a collision with a node that waited just as long.
    unsigned unanswered = 0;
    // The line echoes this node's own transmissions (an echo node of the bus): collisions are
    // detected. While a frame is on the line: how much of its echo came back, and whether any of
    // it differed from what was sent.
    bool echo = false;
    bool sending = false;
    size_t echoed = 0;
    bool collided = false;
    bool sent_done = false;
    bool gone = false;
  };

  // A node of the simulated bus is a Unix socket (it hands bytes on without a pty's delay); the
  // driver joins it as the camera's UART would join the wires.
  // An echo node is a packet socket: the driver tries that first.
  static int connect_bus(const std::string& path, int flags, bool& echo) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    if (path.size() >= sizeof a.sun_path) {
      errno = ENAMETOOLONG;
      return -1;
    }
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    int fd = -1;
    for (int type : {SOCK_SEQPACKET, SOCK_STREAM}) {
      fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
      if (fd < 0) return -1;
      if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        echo = type == SOCK_SEQPACKET;
        break;
      }
      int e = errno;
      ::close(fd);
      fd = -1;
      errno = e;
      if (e != EPROTOTYPE) return -1;
    }
    if (fd < 0) return -1;
    if (flags & O_NONBLOCK) ::fcntl(fd, F_SETFL, O_NONBLOCK);
    return fd;
  }

  bool filtering(const Port& p) const { return p.ext && p.addressed; }


  static long baud(int fd) {
    termios t{};
    if (tcgetattr(fd, &t) == 0) {
      switch (cfgetospeed(&t)) {
        case B9600: return 9600;
        case B19200: return 19200;
        case B38400: return 38400;
        case B57600: return 57600;
        default: break;
      }
    }
    return 115200;
  }

  // Reads everything the line has delivered; notes when it was heard and runs it through the filter.
  int drain(int fd, Port& port) {
    if (port.echo) return drain_packets(fd, port);
    uint8_t buf[1024];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno == EAGAIN ? 0 : -errno;
      if (n == 0) return 0;
      port.watch.heard(buf, static_cast<size_t>(n), Clock::now());
      receive(port, buf, static_cast<size_t>(n));
    }
  }

  void receive(Port& port, const uint8_t* p, size_t n) {
    if (!filtering(port)) {
      port.ready.insert(port.ready.end(), p, p + n);
      port.in_frame = false;
      return;
    }
    for (size_t i = 0; i < n; ++i) {
      const uint8_t b = p[i];
      if (b == kSync) {
        if (port.in_frame && port.raw.size() > 1 && passes(port)) {
          port.ready.insert(port.ready.end(), port.raw.begin(), port.raw.end());
          port.ready.push_back(kSync);
          port.unanswered = 0;
        }
        port.in_frame = true;
        port.quoted = false;
        port.raw.assign(1, kSync);
        port.head_len = 0;
        continue;
      }
      if (!port.in_frame) continue;  // noise between frames
      if (port.raw.size() >= kFrameMax) {
        port.in_frame = false;
        continue;
      }
      port.raw.push_back(b);
      if (port.quoted) {
        port.quoted = false;
        if (port.head_len < 2) port.head[port.head_len++] = static_cast<uint8_t>(b - 0x20);
      } else if (b == kQuote) {
        port.quoted = true;
      } else if (port.head_len < 2) {
        port.head[port.head_len++] = b;
      }
    }
  }

  static bool passes(const Port& port) {
    if (port.head_len < 2) return false;
    const unsigned link_state = port.head[0] >> 4;
    if (link_state == 15) return false;  // a short frame: no address to filter by
    const uint32_t dst = ((port.head[0] & 0xFu) << 8) | port.head[1];
    return dst == 0xFFF || dst == (port.addr & 0xFFF);
  }

  // Listen before talking: waits for this node's turn on the line (a random slot after every turn
  // when `retry`, after a collision of this frame), and plans afresh whenever the line carries
  // something; after kGiveUp it takes the next open slot for sure, and gives up waiting after
  // twice that. False when the frame need not go out after all: it is sent again for want of a
  // reply, and the reply came in late meanwhile.
  bool wait_for_turn(int fd, Port& port, bool retry, unsigned widen_more, bool unanswered = false) {
    const Clock::time_point give_up = Clock::now() + kGiveUp;
    std::optional<uint16_t> self;
    if (port.addressed) self = static_cast<uint16_t>(port.addr & 0xFFF);
    uint64_t planned_on = 0;
    bool planned = false, planned_overdue = false, collided = retry;
    Clock::time_point target{};
    for (;;) {
      if (drain(fd, port) < 0 || port.gone) return true;
      const Clock::time_point now = Clock::now();
      if (unanswered && port.watch.reply(now) == busline::LineWatch::Reply::answered) return false;
      if (now >= give_up + kGiveUp) return true;
      const bool overdue = now >= give_up;
      if (overdue != planned_overdue) planned = false;
      Clock::time_point wake;
      if (port.watch.busy(now)) {
        wake = port.watch.busy_until();
        planned = false;
      } else {
        if (!planned || port.watch.changes() != planned_on) {
          planned = true;
          planned_on = port.watch.changes();
          planned_overdue = overdue;
          target = port.watch.plan(port.watch.turn(self), now, collided, port.unanswered + widen_more, port.rng,
                                   overdue);
          collided = false;  // what the line carries next gives a fresh turn
        }
        if (now >= target) return true;
        wake = target;
      }
      pollfd pfd{fd, POLLIN, 0};
      const auto ns = std::max<long long>(
          0, std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::min(wake, overdue ? give_up + kGiveUp : give_up) - now).count());
      timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
      ::ppoll(&pfd, 1, &ts, nullptr);
    }
  }

  // The packets of an echo node: what others sent goes through the filter, the echo of this
  // node's own frame only into the comparison (so sornet never receives its own bytes).
  int drain_packets(int fd, Port& port) {
    uint8_t buf[1 + kStamp + 8192];
    for (;;) {
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno == EAGAIN ? 0 : -errno;
      if (n == 0) {
        port.gone = true;  // the bus ended
        return 0;
      }
      if (static_cast<size_t>(n) < 1 + kStamp) continue;
      uint64_t ns = 0;
      for (size_t i = 0; i < kStamp; ++i) ns |= static_cast<uint64_t>(buf[1 + i]) << (8 * i);
      const Clock::time_point at{std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ns))};
      const uint8_t* p = buf + 1 + kStamp;
      const size_t len = static_cast<size_t>(n) - 1 - kStamp;
      if (buf[0] == kTagHeard && len > 0) {
        port.watch.heard(p, len, at);
        receive(port, p, len);
      } else if (buf[0] == kTagLost) {
        port.watch.noise(at);
      } else if (buf[0] == kTagEcho && port.sending) {
        for (size_t i = 0; i < len; ++i, ++port.echoed) {
          if (port.collided || (port.echoed < port.pending.size() && p[i] == port.pending[port.echoed])) continue;
          // Another node drove the line too: drop out at once, as the transceiver's driver is
          // switched off, rather than spend the rest of the frame on garble.
          port.collided = true;
          const uint8_t stop = kTagStop;
          ::send(fd, &stop, 1, MSG_NOSIGNAL);
        }
      } else if (buf[0] == kTagDone && port.sending) {
        port.sent_done = true;
        // Into the line's account before whatever followed it (the reply, often in this same read).
        if (sent_whole(port)) {
          port.watch.sent(port.pending, at);
        } else {
          port.watch.spoiled(at);
        }
      }
    }
  }

  enum class Sent { whole, collided, failed };

  // Collision detection: sends the frame whole again after a collision, on a back-off that widens
  // with each one, at most kSendAttempts times in all; then the frame is left lost, for the
  // protocol's resend. A request sent whole whose reply window passes without the reply most
  // likely collided unseen (or its reply did): it goes again the same way, up to kUnansweredResends
  // times, and then counts as sent.
  int transmit_watching(int fd, Port& port) {
    unsigned unanswered = 0;
    for (unsigned attempt = 0; attempt < kSendAttempts; ++attempt) {
      // The first resend backs off as any send does (two colliders seldom pick one slot again);
      // each further one twice as long.
      if (!wait_for_turn(fd, port, attempt > 0, attempt > 0 ? attempt - 1 : 0, unanswered > 0)) return 0;
      if (attempt == 0 && filtering(port)) ++port.unanswered;
      switch (send_watching(fd, port)) {
        case Sent::whole:
          if (await_reply(fd, port) != busline::LineWatch::Reply::missed || unanswered++ == kUnansweredResends) {
            return 0;
          }
          break;
        case Sent::failed: return 2;
        case Sent::collided: break;
      }
    }
    return 2;
  }

  // After a frame went out whole: follows the line until the reply to it came in or was missed
  // (for a frame that owes no reply, at once). The reply's bytes wait in `ready` for sornet.
  busline::LineWatch::Reply await_reply(int fd, Port& port) {
    const Clock::time_point give_up = Clock::now() + kGiveUp;
    for (;;) {
      if (drain(fd, port) < 0 || port.gone) return busline::LineWatch::Reply::none;
      const Clock::time_point now = Clock::now();
      const auto r = port.watch.reply(now);
      if (r != busline::LineWatch::Reply::awaited || now >= give_up) return r;
      pollfd pfd{fd, POLLIN, 0};
      const auto wake = std::min(port.watch.reply_due(), give_up);
      const auto ns = std::max<long long>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(wake - now).count());
      timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
      ::ppoll(&pfd, 1, &ts, nullptr);
    }
  }

  // Puts the frame on the line and follows its echo until the bus reports its end.
  Sent send_watching(int fd, Port& port) {
    std::vector<uint8_t> msg;
    msg.reserve(port.pending.size() + 1);
    msg.push_back(kTagWrite);
    msg.insert(msg.end(), port.pending.begin(), port.pending.end());
    port.sending = true;
    port.echoed = 0;
    port.collided = port.sent_done = false;
    Sent result = Sent::failed;
    if (::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(msg.size())) {
      const long long byte_us = 10 * 1000000LL / baud(fd);
      const Clock::time_point start = Clock::now();
      // Twice the frame's line time and a second: only a bus that is gone takes that long.
      const Clock::time_point limit =
          start + microseconds(2 * byte_us * static_cast<long long>(msg.size())) + std::chrono::seconds(1);
      // The echo is looked at every kFifoTrigger byte times (as a UART's receive FIFO interrupts
      // at its trigger level, not at every byte) over the frame's head, where a node that listens
      // first can start (within the sensing delay), and four times less often over the rest, where
      // only one that gave up waiting or does not listen can.
      const microseconds check(kFifoTrigger * byte_us);
      const Clock::time_point head_end = start + microseconds(kWatchedHead * byte_us);
      const Clock::time_point off_line = start + microseconds(byte_us * static_cast<long long>(msg.size())) + check / 2;
      for (;;) {
        if (drain(fd, port) < 0 || port.gone) break;
        if (port.sent_done) {
          result = sent_whole(port) ? Sent::whole : Sent::collided;
          break;
        }
        const Clock::time_point now = Clock::now();
        if (now >= limit) break;
        const microseconds step = port.collided || now < head_end ? check : 4 * check;
        std::this_thread::sleep_until(std::max(now + check, std::min(now + step, off_line)));
      }
    }
    port.sending = false;
    if (!port.sent_done) port.watch.spoiled(Clock::now());
    return result;
  }

  static bool sent_whole(const Port& port) { return !port.collided && port.echoed == port.pending.size(); }

  std::mutex mu_;
  std::map<int, Port> ports_;
};

Rs485Driver g_driver;
const bool g_registered = platform_sim::register_device("/dev/ttyS0", &g_driver);

}  // namespace
