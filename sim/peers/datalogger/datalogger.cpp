// The simulated datalogger's framing and its side of the link conversation.
#include "datalogger.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <thread>
#include <utility>

#include "camera_clock.h"

namespace dl {

namespace {
constexpr uint8_t kSync = 0xBD;
constexpr uint8_t kQuote = 0xBC;
constexpr uint32_t kSecondsFrom1970To1990 = 631152000;

uint8_t step_low(uint16_t s) {
  unsigned lo = s & 0xFF, hi = s >> 8;
  unsigned t = lo << 1;
  if (t >= 0x100) t += 1;
  return static_cast<uint8_t>((t + hi) & 0xFF);
}
}  // namespace

uint16_t signature(const uint8_t* p, size_t n, uint16_t seed) {
  uint16_t s = seed;
  for (size_t i = 0; i < n; ++i) s = static_cast<uint16_t>(((s & 0xFF) << 8) | ((step_low(s) + p[i]) & 0xFF));
  return s;
}

std::vector<uint8_t> wire(std::vector<uint8_t> b) {
  // The two bytes that cancel the running signature, one after the other.
  for (int k = 0; k < 2; ++k) {
    uint16_t s = signature(b.data(), b.size());
    b.push_back(static_cast<uint8_t>((256 - step_low(s)) & 0xFF));
  }
  std::vector<uint8_t> w{kSync};
  for (uint8_t x : b) {
    if (x == kSync || x == kQuote) {
      w.push_back(kQuote);
      w.push_back(static_cast<uint8_t>(x + 0x20));
    } else {
      w.push_back(x);
    }
  }
  w.push_back(kSync);
  return w;
}

std::vector<uint8_t> encode_header(const Header& h) {
  return {static_cast<uint8_t>((h.link_state << 4) | ((h.dst_phy >> 8) & 0xF)),
          static_cast<uint8_t>(h.dst_phy & 0xFF),
          static_cast<uint8_t>(((h.expect_more & 3) << 6) | ((h.priority & 3) << 4) | ((h.src_phy >> 8) & 0xF)),
          static_cast<uint8_t>(h.src_phy & 0xFF),
          static_cast<uint8_t>((h.hi_proto << 4) | ((h.dst_node >> 8) & 0xF)),
          static_cast<uint8_t>(h.dst_node & 0xFF),
          static_cast<uint8_t>((h.hop_count << 4) | ((h.src_node >> 8) & 0xF)),
          static_cast<uint8_t>(h.src_node & 0xFF),
          h.msg_type,
          h.tran_nbr};
}

Header message_header(uint16_t from, uint16_t to, uint8_t msg_type, uint8_t tran_nbr) {
  Header h;
  h.dst_phy = to;
  h.src_phy = from;
  h.hi_proto = 1;
  h.dst_node = to;
  h.src_node = from;
  h.msg_type = msg_type;
  h.tran_nbr = tran_nbr;
  return h;
}

Header Frame::header() const {
  uint8_t b[10] = {};
  for (size_t i = 0; i < 10 && i < bytes.size(); ++i) b[i] = bytes[i];
  Header h;
  h.link_state = b[0] >> 4;
  h.dst_phy = static_cast<uint16_t>(((b[0] & 0xF) << 8) | b[1]);
  h.expect_more = b[2] >> 6;
  h.priority = (b[2] >> 4) & 3;
  h.src_phy = static_cast<uint16_t>(((b[2] & 0xF) << 8) | b[3]);
  h.hi_proto = b[4] >> 4;
  h.dst_node = static_cast<uint16_t>(((b[4] & 0xF) << 8) | b[5]);
  h.hop_count = b[6] >> 4;
  h.src_node = static_cast<uint16_t>(((b[6] & 0xF) << 8) | b[7]);
  h.msg_type = b[8];
  h.tran_nbr = b[9];
  return h;
}

std::vector<uint8_t> Frame::body() const {
  if (bytes.size() <= 12) return {};
  return {bytes.begin() + 10, bytes.end() - 2};
}

void Deframer::feed(const uint8_t* p, size_t n, std::vector<Frame>& out) {
  for (size_t i = 0; i < n; ++i) {
    uint8_t b = p[i];
    if (b == kSync) {
      if (in_frame_ && !cur_.empty()) {
        Frame f;
        f.bytes = cur_;
        f.signature_ok = cur_.size() >= 2 && signature(cur_.data(), cur_.size()) == 0;
        out.push_back(std::move(f));
      }
      in_frame_ = true;
      quoted_ = false;
      cur_.clear();
      continue;
    }
    if (!in_frame_) continue;
    if (quoted_) {
      cur_.push_back(static_cast<uint8_t>(b - 0x20));
      quoted_ = false;
    } else if (b == kQuote) {
      quoted_ = true;
    } else {
      cur_.push_back(b);
    }
  }
}

std::optional<SetValue> parse_value(const std::string& text) {
  if (text.size() < 2 || text[1] != ':') return std::nullopt;
  const std::string v = text.substr(2);
  char* end = nullptr;
  SetValue out{0, {}, 0};
  switch (text[0]) {
    case 'f': {
      double d = std::strtod(v.c_str(), &end);
      if (end == v.c_str() || *end != '\0') return std::nullopt;
      uint64_t bits;
      std::memcpy(&bits, &d, sizeof bits);
      out.code = 18;
      for (int k = 7; k >= 0; --k) out.bytes.push_back(static_cast<uint8_t>(bits >> (8 * k)));
      return out;
    }
    case 'u':
    case 'i':
    case 'b': {
      long long x = std::strtoll(v.c_str(), &end, 0);
      if (end == v.c_str() || *end != '\0') return std::nullopt;
      if (text[0] == 'b') {
        out.code = 1;
        out.bytes.push_back(static_cast<uint8_t>(x));
        return out;
      }
      out.code = text[0] == 'u' ? 3 : 6;
      for (int k = 3; k >= 0; --k) out.bytes.push_back(static_cast<uint8_t>(static_cast<uint64_t>(x) >> (8 * k)));
      return out;
    }
    case 's':
      out.code = 16;
      out.bytes.assign(v.begin(), v.end());
      out.bytes.push_back(0);
      return out;
    case 'S':
      out.code = 11;
      out.bytes.assign(v.begin(), v.end());
      out.count = static_cast<uint16_t>(v.size());
      return out;
    default:
      return std::nullopt;
  }
}

Datalogger::Datalogger(int master_fd, Options opt) : fd_(master_fd), opt_(opt), rng_(opt.noise_seed) {
  if (opt_.shared_line_baud > 0) line_.emplace(busline::timing(opt_.shared_line_baud));
}

Datalogger::PartFile& Datalogger::PartFile::operator=(PartFile&& o) noexcept {
  if (this != &o) reset(std::exchange(o.fd, -1));
  return *this;
}

Datalogger::PartFile::~PartFile() { reset(); }

void Datalogger::PartFile::reset(int f) {
  if (fd >= 0) ::close(fd);
  fd = f;
}

void Datalogger::event(const std::string& s) {
  if (on_event) on_event(s);
}

// The host's clock, not the camera's: the datalogger is another device, and it may run inside the
// simulated camera's processes (a test, or a peer started by orva-sim), whose clock it sets.
uint32_t Datalogger::clock_seconds() const {
  const int64_t host = sim::camera_clock::host_now_ns() / sim::camera_clock::kNsPerSec;
  return static_cast<uint32_t>(host + opt_.clock_offset - kSecondsFrom1970To1990);
}

void Datalogger::spoil(std::vector<uint8_t>& bytes) {
  tally_.bytes += bytes.size();
  if (unplugged_) {
    bytes.clear();
    return;
  }
  if (opt_.noise_flip <= 0 && opt_.noise_drop <= 0 && opt_.noise_dup <= 0) return;
  std::uniform_real_distribution<double> chance(0.0, 1.0);
  std::vector<uint8_t> out;
  out.reserve(bytes.size() + 8);
  for (uint8_t b : bytes) {
    double r = chance(rng_);
    if (r < opt_.noise_drop) {
      ++tally_.dropped;
      continue;
    }
    r -= opt_.noise_drop;
    if (r < opt_.noise_flip) {
      out.push_back(static_cast<uint8_t>(b ^ (1u << (rng_() % 8))));
      ++tally_.flipped;
    } else if (r - opt_.noise_flip < opt_.noise_dup) {
      out.push_back(b);
      out.push_back(b);
      ++tally_.duplicated;
    } else {
      out.push_back(b);
    }
  }
  bytes.swap(out);
}

Datalogger::Clock::duration Datalogger::line_time(size_t bytes) const {
  return std::chrono::nanoseconds(static_cast<int64_t>(bytes) * 10 * 1000000000LL / opt_.baud);
}

void Datalogger::send_wire(const std::vector<uint8_t>& frame_wire) {
  std::vector<uint8_t> w = frame_wire;
  spoil(w);
  const size_t chunk = opt_.dribble ? 1 : 16;
  // The line may start carrying the frame once the frame it answers has arrived (or now, for one
  // that answers nothing); each piece is due a fixed time after the one before, so a sleep that
  // overshoots delays that piece only, not every later one.
  if (line_) wait_for_line(w);
  const Clock::time_point start = line_ ? Clock::now() : answer_from_.value_or(Clock::now());
  for (size_t off = 0; off < w.size(); off += chunk) {
    size_t n = std::min(chunk, w.size() - off);
    if (opt_.dribble) {
      if (off > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } else if (opt_.baud > 0) {
      // A piece is on the far side only once its last bit has crossed the line at 10 bits a byte.
      tx_free_ = std::max(tx_free_, start) + line_time(n);
      std::this_thread::sleep_until(tx_free_);
    }
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::write(fd_, w.data() + off + done, n - done);
      if (r < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (r <= 0) return;
      done += static_cast<size_t>(r);
    }
  }
}

void Datalogger::send(const Header& h, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> b = encode_header(h);
  b.insert(b.end(), body.begin(), body.end());
  std::vector<uint8_t> w = wire(b);
  if (opt_.corrupt_signature) {
    // Flip a bit of the first header byte that needs no quoting either way.
    w[1] ^= 0x01;
    if (w[1] == kSync || w[1] == kQuote) w[1] ^= 0x03;
  }
  send_wire(w);
}

void Datalogger::broadcast() {
  Header h;
  h.link_state = 8;
  h.dst_phy = 0xFFF;
  h.src_phy = opt_.addr;
  h.dst_node = 0xFFF;
  h.src_node = opt_.addr;
  h.msg_type = 8;
  h.tran_nbr = ++tran_;
  send(h, {});
  event("tx broadcast");
}

void Datalogger::request(uint8_t hi_proto, uint8_t type, const std::vector<uint8_t>& body) {
  Header h;
  h.dst_phy = opt_.camera;
  h.src_phy = opt_.addr;
  h.hi_proto = hi_proto;
  h.dst_node = opt_.camera;
  h.src_node = opt_.addr;
  h.msg_type = type;
  h.tran_nbr = ++tran_;
  send(h, body);
}

void Datalogger::set_variable(const std::string& table, const std::string& name, const SetValue& v,
                              std::optional<uint16_t> security) {
  uint16_t sec = security.value_or(opt_.security);
  std::vector<uint8_t> body{static_cast<uint8_t>(sec >> 8), static_cast<uint8_t>(sec & 0xFF)};
  body.insert(body.end(), table.begin(), table.end());
  body.push_back(0);
  body.push_back(v.code);
  body.insert(body.end(), name.begin(), name.end());
  body.push_back(0);
  body.push_back(static_cast<uint8_t>(v.count >> 8));
  body.push_back(static_cast<uint8_t>(v.count & 0xFF));
  body.insert(body.end(), v.bytes.begin(), v.bytes.end());
  request(1, 27, body);
  event("tx set-variable " + name);
}

void Datalogger::handle(const Frame& f) {
  if (!f.signature_ok) {
    event("rx bad-signature");
    return;
  }
  if (f.bytes.size() < 12) {
    event("rx short-frame");
    return;
  }
  const Header h = f.header();
  const std::vector<uint8_t> body = f.body();
  Header reply;
  reply.dst_phy = h.src_phy;
  reply.src_phy = opt_.addr;
  reply.hi_proto = h.hi_proto;
  reply.dst_node = h.src_node;
  reply.src_node = opt_.addr;
  reply.tran_nbr = h.tran_nbr;
  char text[160];
  if (h.hi_proto == 0 && h.msg_type == 9) {
    std::snprintf(text, sizeof text, "rx hello-request tran=%u from=%u", h.tran_nbr, h.src_node);
    event(text);
    if (hello_nodes_.insert(h.src_node).second) {
      std::string table = "hello table:";
      for (uint16_t n : hello_nodes_) table += " " + std::to_string(n);
      event(table);
    }
    if (opt_.answer_hello) {
      reply.msg_type = 137;
      send(reply, {0x00, 0x02, 0x00, 0x00});
      event("tx hello-response");
    }
  } else if (h.hi_proto == 0 && h.msg_type == 137) {
    event("rx hello-reply");
  } else if (h.hi_proto == 0 && h.msg_type == 135) {
    std::string d(body.begin(), body.end());
    d = d.c_str();
    event("rx device-description " + d);
  } else if (h.hi_proto == 1 && h.msg_type == 23) {
    std::snprintf(text, sizeof text, "rx clock-request tran=%u", h.tran_nbr);
    event(text);
    if (opt_.answer_clock) {
      uint32_t s = clock_seconds();
      reply.msg_type = 151;
      send(reply, {0, static_cast<uint8_t>(s >> 24), static_cast<uint8_t>(s >> 16), static_cast<uint8_t>(s >> 8),
                   static_cast<uint8_t>(s)});
      std::snprintf(text, sizeof text, "tx clock-response seconds=%u", s);
      event(text);
    }
  } else if (h.hi_proto == 1 && h.msg_type == 28) {
    receive_file(h, body);
  } else if (h.hi_proto == 1 && h.msg_type == 155) {
    std::snprintf(text, sizeof text, "rx set-variable-response result=%u from=%u", body.empty() ? 255u : body[0],
                  h.src_node);
    event(text);
  } else {
    std::snprintf(text, sizeof text, "rx type=%u proto=%u tran=%u", h.msg_type, h.hi_proto, h.tran_nbr);
    event(text);
  }
}

void Datalogger::close_frame_to(uint16_t phy) {
  send_wire(wire({static_cast<uint8_t>(0xB0 | ((phy >> 8) & 0xF)), static_cast<uint8_t>(phy & 0xFF), 0, 0}));
}

// File-send body: security code (2), name and NUL (only the NUL after the first chunk), 0, close
// flag, offset (4, big-endian), data.
void Datalogger::receive_file(const Header& h, const std::vector<uint8_t>& body) {
  size_t pos = 2;
  size_t nul = pos;
  while (nul < body.size() && body[nul] != 0) ++nul;
  if (body.size() < 2 || nul + 7 > body.size()) {
    event("rx file-send malformed");
    return;
  }
  std::string name(body.begin() + static_cast<long>(pos), body.begin() + static_cast<long>(nul));
  pos = nul + 2;
  const bool last = body[pos++] != 0;
  const uint32_t offset = (uint32_t{body[pos]} << 24) | (uint32_t{body[pos + 1]} << 16) |
                          (uint32_t{body[pos + 2]} << 8) | body[pos + 3];
  pos += 4;
  const size_t len = body.size() - pos;
  RxFile& file = files_[h.src_node];
  char text[400];
  std::snprintf(text, sizeof text, "rx file-send from=%u name=%s offset=%u length=%zu close=%d tran=%u", h.src_node,
                name.empty() ? file.name.c_str() : name.c_str(), offset, len, last ? 1 : 0, h.tran_nbr);
  event(text);
  if (opt_.silence > 0) {
    --opt_.silence;
    event("fault: file-send message ignored");
    return;
  }
  if (!name.empty() && (name != file.name || h.tran_nbr != file.tran)) {
    file.name = name;
    file.part.reset();
  }
  file.tran = h.tran_nbr;

  uint8_t code = 0;
  if (opt_.full_answers > 0) {
    --opt_.full_answers;
    code = 2;
  } else if (opt_.error_code != 0) {
    code = static_cast<uint8_t>(opt_.error_code);
  }
  if (code == 0) store_chunk(file, offset, body.data() + pos, len, last);
  if (opt_.drop_acks > 0 || opt_.drop_ack_at == static_cast<int64_t>(offset)) {
    if (opt_.drop_acks > 0) {
      --opt_.drop_acks;
    } else {
      opt_.drop_ack_at = -1;
    }
    event("fault: acknowledgement dropped");
    return;
  }
  if (code == 0 && !last && offset > 0 && opt_.close_mid > 0) {
    --opt_.close_mid;
    close_frame_to(h.src_phy);
    event("tx close-frame mid-transfer");
    return;
  }
  if (last && code == 0 && opt_.close_frame) {
    close_frame_to(h.src_phy);
    event("tx close-frame");
    return;
  }
  uint32_t acked = offset;
  if (opt_.wrong_offset > 0) {
    --opt_.wrong_offset;
    acked += 256;
    event("fault: acknowledgement for the wrong offset");
  }
  Header reply;
  reply.dst_phy = h.src_phy;
  reply.src_phy = opt_.addr;
  reply.hi_proto = 1;
  reply.dst_node = h.src_node;
  reply.src_node = opt_.addr;
  reply.msg_type = 156;
  reply.tran_nbr = h.tran_nbr;
  send(reply, {code, static_cast<uint8_t>(acked >> 24), static_cast<uint8_t>(acked >> 16),
               static_cast<uint8_t>(acked >> 8), static_cast<uint8_t>(acked)});
  std::snprintf(text, sizeof text, "tx file-ack code=%u offset=%u", code, acked);
  event(text);
}

// Chunks are written where their offset says; the file counts as complete only when the last
// chunk arrives and every byte before it came in a chunk that left no gap behind it.
void Datalogger::store_chunk(RxFile& f, uint32_t offset, const uint8_t* data, size_t len, bool last) {
  // Only names without a path separator are stored, inside the store folder.
  if (opt_.store_dir.empty() || f.name.empty() || f.name.find('/') != std::string::npos || f.name == "." ||
      f.name == "..") {
    return;
  }
  const std::string path = opt_.store_dir + "/" + f.name;
  char text[400];
  if (offset == 0) {
    f.part.reset(::open((path + ".part").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    f.whole_to = 0;
    f.broken = false;
    f.start = f.last_progress = Clock::now();
  }
  if (f.part.fd < 0) return;  // a resend of a chunk of a file already closed
  if (offset > f.whole_to && !f.broken) {
    f.broken = true;
    std::snprintf(text, sizeof text, "file broken %s: chunk at offset %u leaves a gap after %llu", f.name.c_str(),
                  offset, static_cast<unsigned long long>(f.whole_to));
    event(text);
  }
  if (len > 0 && pwrite(f.part.fd, data, len, offset) != static_cast<ssize_t>(len)) {
    f.broken = true;
    event("store failed");
  }
  if (!f.broken && offset + len > f.whole_to) f.whole_to = offset + len;
  if (!last) {
    show_progress(f, false);
    return;
  }
  const uint64_t size = uint64_t{offset} + len;
  bool complete = !f.broken && f.whole_to == size && ftruncate(f.part.fd, static_cast<off_t>(size)) == 0;
  f.part.reset();
  complete = complete && std::rename((path + ".part").c_str(), path.c_str()) == 0;
  show_progress(f, true);
  if (complete) {
    ++files_complete_;
    std::snprintf(text, sizeof text, "file complete %s %llu bytes", f.name.c_str(),
                  static_cast<unsigned long long>(size));
  } else {
    std::snprintf(text, sizeof text, "file incomplete %s", f.name.c_str());
  }
  event(text);
}

void Datalogger::show_progress(const RxFile& f, bool final) {
  if (opt_.progress == nullptr) return;
  const auto now = Clock::now();
  if (!final && now - f.last_progress < std::chrono::milliseconds(200)) return;
  const_cast<RxFile&>(f).last_progress = now;
  const double secs = std::chrono::duration<double>(now - f.start).count();
  const double rate = secs > 0 ? static_cast<double>(f.whole_to) / secs : 0.0;
  if (final) {
    std::fprintf(opt_.progress, "\rdatalogger: %s %llu of %llu bytes, %.0f bytes/s, %.1f s\n", f.name.c_str(),
                 static_cast<unsigned long long>(f.whole_to), static_cast<unsigned long long>(f.whole_to), rate, secs);
  } else {
    std::fprintf(opt_.progress, "\rdatalogger: %s %llu bytes, %.0f bytes/s   ", f.name.c_str(),
                 static_cast<unsigned long long>(f.whole_to), rate);
  }
  std::fflush(opt_.progress);
}

void Datalogger::heard(const uint8_t* p, size_t n) {
  if (line_) line_->heard(p, n, Clock::now());
}

void Datalogger::wait_for_line(const std::vector<uint8_t>& w) {
  const auto give_up = Clock::now() + std::chrono::seconds(1);
  bool planned = false;
  uint64_t planned_on = 0;
  Clock::time_point target{};
  for (;;) {
    uint8_t buf[4096];
    ssize_t n;
    while ((n = ::read(fd_, buf, sizeof buf)) > 0) {
      held_.insert(held_.end(), buf, buf + n);
      heard(buf, static_cast<size_t>(n));
    }
    const auto now = Clock::now();
    if (now >= give_up) break;
    Clock::time_point wake;
    if (line_->busy(now)) {
      wake = line_->busy_until();
      planned = false;
    } else {
      if (!planned || line_->changes() != planned_on) {
        planned = true;
        planned_on = line_->changes();
        target = line_->plan(line_->turn(opt_.addr & 0xFFF), now, false, 0, line_rng_);
      }
      if (now >= target) break;
      wake = target;
    }
    pollfd p{fd_, POLLIN, 0};
    const auto ns = std::max<long long>(
        0, std::chrono::duration_cast<std::chrono::nanoseconds>(std::min(wake, give_up) - now).count());
    timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    ::ppoll(&p, 1, &ts, nullptr);
  }
  line_->sent(w, Clock::now() + std::chrono::microseconds(10 * 1000000LL / opt_.shared_line_baud) *
                                    static_cast<long>(w.size()));
}

std::vector<Frame> Datalogger::pump(std::chrono::milliseconds timeout) {
  std::vector<Frame> frames;
  uint8_t buf[4096];
  ssize_t n = 0;
  if (!held_.empty()) {
    n = static_cast<ssize_t>(std::min(held_.size(), sizeof buf));
    std::memcpy(buf, held_.data(), static_cast<size_t>(n));
    held_.erase(held_.begin(), held_.begin() + n);
  } else {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0 || !(p.revents & POLLIN)) return frames;
    n = ::read(fd_, buf, sizeof buf);
    if (n <= 0) return frames;
    heard(buf, static_cast<size_t>(n));
  }
  Clock::time_point arrived = Clock::now();
  if (opt_.baud > 0) {
    // The bytes came as one write; over the line the last of them arrives this much later.
    rx_free_ = std::max(rx_free_, arrived) + line_time(static_cast<size_t>(n));
    arrived = rx_free_;
    std::this_thread::sleep_until(arrived);
  }
  std::vector<uint8_t> in(buf, buf + n);
  spoil(in);
  deframer_.feed(in.data(), in.size(), frames);
  answer_from_ = arrived;
  for (const Frame& f : frames) handle(f);
  answer_from_.reset();
  return frames;
}

std::optional<Frame> Datalogger::wait_for(const std::function<bool(const Frame&)>& pred,
                                          std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    for (const Frame& f : pump(left)) {
      if (pred(f)) return f;
    }
  }
}

bool Datalogger::handshake(std::chrono::milliseconds timeout, std::chrono::milliseconds interval) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    broadcast();
    auto got = wait_for(
        [](const Frame& f) { return f.signature_ok && f.header().hi_proto == 0 && f.header().msg_type == 9; },
        interval);
    if (got) return true;
  }
  return false;
}

int open_pty(std::string& slave_path, int& slave_fd) {
  int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m < 0) return -1;
  char name[128];
  if (grantpt(m) != 0 || unlockpt(m) != 0 || ptsname_r(m, name, sizeof name) != 0) {
    ::close(m);
    return -1;
  }
  slave_fd = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave_fd < 0) {
    ::close(m);
    return -1;
  }
  // Raw from the start, so nothing the datalogger sends before the camera opens the line is
  // echoed or edited by the line discipline.
  termios t{};
  tcgetattr(slave_fd, &t);
  cfmakeraw(&t);
  tcsetattr(slave_fd, TCSANOW, &t);
  slave_path = name;
  return m;
}

}  // namespace dl
