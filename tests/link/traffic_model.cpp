// The traffic model's datalogger: its own side of the conversation on the simulated datalogger's
// framing, its expectations of every frame the camera sends, and the checks after each step.
#include "traffic_model.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/shm.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>

#include "common/sysinfo.h"
#include "datalogger.h"
#include "sim_env.h"
#include "tests/support/driven_clock.h"
#include "transfer_env.h"

namespace traffic {

void Tally::add(const Tally& o) {
  for (const auto& [k, v] : o.sent) sent[k] += v;
  for (const auto& [k, v] : o.faults) faults[k] += v;
  for (const auto& [k, v] : o.statuses) statuses[k] += v;
  transfers += o.transfers;
  bytes_delivered += o.bytes_delivered;
  chunks += o.chunks;
  restarts += o.restarts;
  stops += o.stops;
  commits += o.commits;
  link_ns += o.link_ns;
}

std::string Tally::text() const {
  std::ostringstream s;
  s << "transfers " << transfers << " (statuses:";
  for (const auto& [k, v] : statuses) s << ' ' << k << " x" << v;
  s << "), chunks " << chunks << ", bytes delivered " << bytes_delivered << "\ncommits " << commits
    << ", restarts " << restarts << ", stops (SIGTERM) " << stops << ", link time " << link_ns / 1000000000 / 3600
    << " h " << link_ns / 1000000000 / 60 % 60 << " min " << link_ns / 1000000000 % 60 << " s\nmessages sent:";
  uint64_t total = 0;
  for (const auto& [k, v] : sent) {
    s << ' ' << k << ' ' << v << ';';
    total += v;
  }
  s << " total " << total << "\nfaults answered:";
  total = 0;
  for (const auto& [k, v] : faults) {
    s << ' ' << k << ' ' << v << ';';
    total += v;
  }
  s << " total " << total;
  return s.str();
}

namespace {

// The camera's monotonic clock, which the model drives: every time and deadline below is the link's.
test_support::DrivenClock* g_clock = nullptr;
struct Clock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<Clock>;
  static constexpr bool is_steady = true;
  static time_point now() { return time_point(duration(g_clock->now_ns())); }
};
using Real = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using Bytes = std::vector<uint8_t>;

constexpr uint16_t kCam = 2;
constexpr uint16_t kLogger = 1;
constexpr uint16_t kOther = 77;
constexpr uint16_t kSecurity = 0x2345;
constexpr uint16_t kOpaqueSetting = 31;  // a 2-byte setting only system_server gives a meaning to
constexpr size_t kOpaqueSettingOffset = 856;
constexpr int kMaxRestarts = 5;          // full answers and close frames before the camera gives up
constexpr int kSendsBeforeGivingUp = 6;  // one send and five resends

struct Failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string hex(const Bytes& b, size_t max = 24) {
  std::string s;
  char t[4];
  for (size_t i = 0; i < b.size() && i < max; ++i) {
    std::snprintf(t, sizeof t, "%02x ", b[i]);
    s += t;
  }
  if (b.size() > max) s += "...";
  return s;
}

Bytes be16(uint16_t v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }
Bytes be32(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8),
          static_cast<uint8_t>(v)};
}
void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

// A reply the model waits for.
struct Expect {
  enum Kind { kFull, kShort, kLink } kind = kFull;
  uint64_t seq = 0;  // of the message it answers
  std::string what;
  Bytes head;        // the exact header bytes (full: 10, short: 3, link: 4)
  Bytes body;        // the exact body
  std::function<void()> post;  // the postcondition once it arrived
  Clock::time_point deadline;
};

// The table variables as the model last set them.
struct Vars {
  uint8_t defroster = 0;
  std::string banner[4];
  double lat = 0, lon = 0;
};

constexpr const char* kBannerNames[4] = {"ORVAStillBanner1", "ORVAStillBanner2", "ORVAVideoBanner1",
                                         "ORVAVideoBanner2"};

class Model {
 public:
  Model(const Config& cfg, Tally& tally) : cfg_(cfg), tally_(tally), rng_(cfg.seed) {}
  ~Model();
  void run();
  std::string trace() const {
    std::string s;
    for (const std::string& l : trace_) s += "  " + l + "\n";
    s += "the last chunks and their acknowledgements:\n";
    for (const std::string& l : chunk_trace_) s += "  " + l + "\n";
    return s;
  }

 private:
  // --- the run ---
  void set_up();
  void action();
  void finish();
  // --- line ---
  void send(const Bytes& frame, const std::string& kind);
  // Frames that leave in one write, as a datalogger's output buffer may hand them over.
  void send_glued(const std::vector<std::pair<Bytes, std::string>>& frames);
  void queue_wire(const Bytes& wire);
  void service(milliseconds d) { run_until(Clock::now() + d); }
  void run_until(Clock::time_point end);
  void settle();
  // The last rest counted a thread blocked in the kernel: it may be blocked on another process
  // (the log queue, system_server), so time moves on in small steps only.
  bool rest_blocked_ = false;
  // A chunk is taken and its answer not yet sent: nothing may let the link's time run.
  bool answer_held_ = false;
  void read_camera();
  void timed_events();
  void handle(const dl::Frame& f);
  // --- the camera's process ---
  void start_sornet();
  void wait_ready();
  void sornet_ended();
  void sigterm(const std::string& why);
  void commit();
  void note(const std::string& s);
  [[noreturn]] void fail(const std::string& s) { throw Failure(s); }
  void check(bool ok, const std::string& s) {
    if (!ok) fail(s);
  }
  // --- messages ---
  Bytes header(uint8_t hi, uint8_t type, uint8_t tran, uint16_t dst_phy = kCam, uint16_t dst_node = kCam,
               uint8_t link_state = 10);
  Bytes reply_head(uint8_t hi, uint8_t type, uint8_t tran, uint8_t link_state = 10);
  uint8_t tran() { return ++tran_; }
  void expect(Expect e);
  void request_full(const std::string& kind, uint8_t hi, uint8_t type, const Bytes& body, uint8_t rhi, uint8_t rtype,
                    const Bytes& rbody, std::function<void()> post = {});
  void random_message(bool in_transfer);
  void set_variable(bool good_security);
  void config(uint8_t type, const Bytes& fields, const Bytes& reply_body, const std::string& kind,
              std::function<void()> post = {}, bool good_security = true);
  void settings_get_set(bool set);
  // --- camera's own requests ---
  void camera_hello(const dl::Frame& f);
  void camera_clock(const dl::Frame& f);
  void camera_chunk(const dl::Frame& f);
  void answer_chunk(const dl::Header& h, uint32_t offset, bool last);
  void start_transfer();
  void end_transfer(int status);
  // --- checks ---
  void answered_up_to(uint64_t seq);
  void check_vars(const std::string& when, int only = -1);
  void check_deadlines();
  double uniform() { return std::uniform_real_distribution<double>(0, 1)(rng_); }
  int pick(int n) { return static_cast<int>(rng_() % static_cast<uint64_t>(n)); }
  milliseconds timeout() const { return seconds(3); }  // comm delay 0 + 3 s
  nanoseconds line_time(size_t bytes) const { return byte_time_ * static_cast<int64_t>(bytes); }

  const Config& cfg_;
  Tally& tally_;
  std::mt19937_64 rng_;
  int master_ = -1, slave_ = -1;
  test_support::Child sornet_;
  std::string sornet_err_;
  // The line at its baud rate: what the model sends arrives whole at `at` (a frame split across
  // two writes arrives in two parts), what the camera sends is taken in when its last byte is in.
  unsigned baud_ = 115200;
  nanoseconds byte_time_{};
  struct Out {
    Clock::time_point at;
    Bytes wire;
  };
  std::deque<Out> out_;
  struct In {
    Clock::time_point at;
    dl::Frame frame;
  };
  std::deque<In> in_;
  Clock::time_point tx_free_{}, rx_free_{};
  bool input_pending_ = false;  // written to the camera and not yet seen taken
  uint64_t input_wakes_ = 0;
  // The camera's process: restarts asked for by a commit (exactly one each), a SIGTERM sent.
  bool restart_due_ = false;
  std::optional<uint16_t> committed_;
  bool stopping_ = false, ending_ = false;
  Clock::time_point stop_sent_{};
  Clock::time_point activity_end_{};  // when the last transfer's status came, for the restart's delay
  dl::Deframer deframer_;
  std::deque<std::string> trace_, chunk_trace_;
  const Clock::time_point started_ = Clock::now();
  uint8_t tran_ = 100;
  uint64_t seq_ = 0;
  std::vector<Expect> expects_;
  std::vector<std::pair<uint64_t, std::function<void()>>> deferred_;
  // Broadcasts that must bring exactly one hello request (seq), and those that may bring one.
  // Broadcasts still open (seq; whether a hello request is due or only may come), and the hello
  // requests received since the last reply. The camera takes frames in order, so once the reply to
  // a later message arrived, the hellos received belong to the broadcasts before it.
  std::deque<std::pair<uint64_t, bool>> broadcasts_;
  uint64_t hello_pool_ = 0, hellos_ = 0;
  bool hello_due() const {
    for (const auto& b : broadcasts_)
      if (b.second) return true;
    return false;
  }
  Clock::time_point timer_floor_{};
  Clock::time_point waits_end_{};  // when the camera has slept out the please-waits sent so far  // the camera's response timer may run until then (please-wait)
  // The configuration period as the model keeps it (open, and until when once its last reply came;
  // the camera ends it a second early, when the timer reads less than a second left), keep-open
  // messages that hold it through a transfer, and the opaque setting's value in the image.
  bool period_open_ = false;
  Clock::time_point period_until_ = Clock::time_point::max();
  Clock::time_point keep_open_until_{}, keep_open_next_{};
  void settle_period();
  bool period_uncertain() const;
  uint16_t setting_baseline_ = 0;
  std::optional<uint16_t> setting_in_period_;
  // Table variables.
  sysinfo_t* sys_ = nullptr;
  sysinfo_local_t* local_ = nullptr;
  Vars vars_;
  // Per variable (defroster, four banners, latitude, longitude), the last set-variable sent: only
  // its own reply shows the value the camera holds, a later one may already have changed it.
  std::array<uint64_t, 7> var_sent_{};
  bool clock_sync_ = false;
  uint64_t clock_synced_ = 0;
  size_t log_at_start_ = 0;

  // The running transfer, from system_server's request until it returned.
  struct Transfer {
    bool window = false;
    std::string leaf, path, data, remote;
    enum Next { kFirst, kAdvance, kResend, kRestart, kEnded } next = kFirst;
    uint8_t tran = 0;
    uint32_t offset = 0;  // of the chunk last received
    Bytes last_chunk;
    int silent = 0;       // sends of the current chunk left unanswered
    int restarts = 0;
    bool for_good_silent = false, for_good_full = false, clock_never = false;
    std::string stored;
    bool complete = false;
    int expect_status = -1;
    bool clock_answered = false;
    int clock_silent = 0;
    bool stopped = false;         // a SIGTERM or restart came while it ran: any status will do
    double scale = 1;             // of the per-chunk rates
    unsigned limit_s = 0;         // the camera's time limit for it
    Clock::time_point requested{}, status_by{};
    Clock::time_point waits{};    // please-waits during it
    Clock::time_point resend_due{};
    test_support::Child request;  // system_server asking for it
  } tx_;
  int transfers_started_ = 0;
};

Model::~Model() {
  tx_.request.stop();
  if (sornet_.running()) {
    // Its waits end only as the clock moves: moved on until it has gone.
    ::kill(sornet_.pid(), SIGTERM);
    const auto end = Real::now() + seconds(5);
    while (sornet_.running() && Real::now() < end) {
      g_clock->advance_to(g_clock->now_ns() + 100000000);
      usleep(1000);
    }
  }
  sornet_.stop();
  if (sys_ != nullptr) shmdt(sys_);
  if (local_ != nullptr) shmdt(local_);
  if (master_ >= 0) ::close(master_);
  if (slave_ >= 0) ::close(slave_);
}

void Model::note(const std::string& s) {
  const auto ms = std::chrono::duration_cast<milliseconds>(Clock::now() - started_).count();
  std::string line = std::to_string(ms / 1000) + "." + std::to_string(ms / 100 % 10) + " s " + s;
  // A picture's thousands of chunks would push everything else out: only its last few are kept.
  const bool chunk = s.rfind("rx a0 01 40 02 10 01 00 02 1c", 0) == 0 || s.rfind("tx file acknowledgement: ", 0) == 0;
  std::deque<std::string>& ring = chunk ? chunk_trace_ : trace_;
  ring.push_back(std::move(line));
  if (ring.size() > (chunk ? 8u : 200u)) ring.pop_front();
}

Bytes Model::header(uint8_t hi, uint8_t type, uint8_t tr, uint16_t dst_phy, uint16_t dst_node, uint8_t link_state) {
  dl::Header h = dl::message_header(kLogger, dst_node, type, tr);
  h.dst_phy = dst_phy;
  h.hi_proto = hi;
  h.link_state = link_state;
  return dl::encode_header(h);
}

// The header every reply of the camera to the model must carry.
Bytes Model::reply_head(uint8_t hi, uint8_t type, uint8_t tr, uint8_t link_state) {
  dl::Header h = dl::message_header(kCam, kLogger, type, tr);
  h.hi_proto = hi;
  h.link_state = link_state;
  return dl::encode_header(h);
}

void Model::queue_wire(const Bytes& w) {
  // A frame split across two writes now and then: the camera gets its head alone first.
  const Clock::time_point start = std::max(Clock::now(), tx_free_);
  if (w.size() > 4 && uniform() < 0.1) {
    const size_t cut = 1 + static_cast<size_t>(pick(static_cast<int>(w.size()) - 1));
    out_.push_back({start + line_time(cut), Bytes(w.begin(), w.begin() + static_cast<long>(cut))});
    out_.push_back({start + line_time(w.size()), Bytes(w.begin() + static_cast<long>(cut), w.end())});
    ++tally_.faults["frame split across two reads"];
  } else {
    out_.push_back({start + line_time(w.size()), w});
  }
  tx_free_ = start + line_time(w.size());
}

void Model::send(const Bytes& frame, const std::string& kind) {
  queue_wire(dl::wire(frame));
  ++tally_.sent[kind];
  note("tx " + kind + ": " + hex(frame));
}

void Model::send_glued(const std::vector<std::pair<Bytes, std::string>>& frames) {
  Bytes w;
  std::string kinds;
  for (const auto& [frame, kind] : frames) {
    append(w, dl::wire(frame));
    ++tally_.sent[kind];
    note("tx " + kind + ": " + hex(frame));
    kinds += (kinds.empty() ? "" : " + ") + kind;
  }
  ++tally_.faults["frames in one write: " + kinds];
  queue_wire(w);
}

void Model::expect(Expect e) {
  e.deadline = std::max(Clock::now(), timer_floor_) + std::chrono::seconds(10);
  expects_.push_back(std::move(e));
}

void Model::request_full(const std::string& kind, uint8_t hi, uint8_t type, const Bytes& body, uint8_t rhi,
                         uint8_t rtype, const Bytes& rbody, std::function<void()> post) {
  const uint8_t t = tran();
  Bytes f = header(hi, type, t);
  append(f, body);
  Expect e;
  e.seq = ++seq_;
  e.what = kind;
  e.head = reply_head(rhi, rtype, t);
  e.body = rbody;
  e.post = std::move(post);
  expect(std::move(e));
  send(f, kind);
}

void Model::set_up() {
  using link_test::fram_put;
  // The line's speed, one of the camera's five; the pty carries bytes at once, the model counts
  // each one's time.
  static constexpr unsigned kBauds[] = {115200, 57600, 38400, 19200, 9600};
  const int code = pick(5);
  baud_ = kBauds[code];
  byte_time_ = nanoseconds(int64_t{10} * 1000000000 / baud_);
  auto put_ok = fram_put<uint8_t>(offsetof(sysinfo_t, SN_sornetport), 2) &&
                fram_put<uint8_t>(offsetof(sysinfo_t, SN_rs232baudrate), static_cast<uint8_t>(code)) &&
                fram_put<uint8_t>(offsetof(sysinfo_t, SN_commdelay), 0) &&
                fram_put<uint16_t>(offsetof(sysinfo_t, SN_sornetaddr), kCam) &&
                fram_put<uint16_t>(offsetof(sysinfo_t, SN_sornetdestaddr), kLogger) &&
                fram_put<uint16_t>(offsetof(sysinfo_t, SN_sornetneighbouraddr), 0) &&
                fram_put<uint16_t>(offsetof(sysinfo_t, SN_sornetsecuritycode), kSecurity);
  check(put_ok, "cannot write the settings in FRAM");
  clock_sync_ = uniform() < 0.5;
  check(fram_put<uint8_t>(offsetof(sysinfo_t, clock_sync_after_transfer), clock_sync_ ? 1 : 0),
        "cannot write the clock setting");
  setting_baseline_ = link_test::fram_get<uint16_t>(kOpaqueSettingOffset);
  note(std::string("line at ") + std::to_string(baud_) + " baud; clock synchronisation after transfers: " +
       (clock_sync_ ? "on" : "off"));

  sys_ = test_support::attach<sysinfo_t>(kSysinfoKey);
  local_ = test_support::attach<sysinfo_local_t>(kSysinfoLocalKey);
  check(sys_ != nullptr && local_ != nullptr, "the shared records are not there");
  vars_.defroster = local_->defroster;
  const char* banners[4] = {local_->still_banner1, local_->still_banner2, local_->video_banner1,
                            local_->video_banner2};
  for (int i = 0; i < 4; ++i) vars_.banner[i] = std::string(banners[i], strnlen(banners[i], 256));
  std::memcpy(&vars_.lat, &sys_->gps_latitude, sizeof vars_.lat);
  std::memcpy(&vars_.lon, &sys_->gps_longitude, sizeof vars_.lon);
  log_at_start_ = static_cast<size_t>(std::max<std::streamoff>(0, test_support::file_size(test_support::log_path())));

  master_ = link_test::make_serial_line("ttyS1", slave_);
  check(master_ >= 0, "no pty for the camera's line");
  const int fl = fcntl(master_, F_GETFL);
  check(fl >= 0 && fcntl(master_, F_SETFL, fl | O_NONBLOCK) == 0, "cannot make the line non-blocking");
  sornet_err_ = test_support::root() + "/run/sornet-traffic.stderr";
  ::unlink(sornet_err_.c_str());
  start_sornet();
  wait_ready();
}

void Model::start_sornet() {
  test_support::Spawn how = test_support::Spawn::daemon();
  how.err_file = sornet_err_;
  sornet_ = test_support::Child({"sornet"}, how);
  check(sornet_.started(), "sornet did not start: " + sornet_.error());
  note("sornet started, pid " + std::to_string(sornet_.pid()));
}

// Ready once it answers a broadcast with its hello request. Broadcasts sent before it opened the
// line wait in the pty and may each bring one.
// A camera started again may first run a transfer request that waited for it, and answers no
// broadcast meanwhile: its first chunk shows it ready as well, and the broadcasts stay open.
void Model::wait_ready() {
  const auto deadline = Clock::now() + seconds(30);
  hellos_ = 0;
  const uint64_t chunks = tally_.chunks;
  while (hellos_ == 0 && tally_.chunks == chunks) {
    check(Clock::now() < deadline, "sornet never answered a broadcast with a hello request");
    send(header(0, 8, tran(), 0xFFF, 0xFFF, 8), "broadcast to all (start-up)");
    broadcasts_.emplace_back(++seq_, false);
    service(milliseconds(300));
  }
  if (tally_.chunks != chunks) return;
  service(milliseconds(300));
  broadcasts_.clear();
  hello_pool_ = 0;
}

// --- checks ---

void Model::answered_up_to(uint64_t seq) {
  for (const Expect& e : expects_)
    check(e.seq >= seq, "no reply to " + e.what + " (message " + std::to_string(e.seq) +
                            "), though the one to message " + std::to_string(seq) + " came");
  uint64_t due = 0, maybe = 0;
  while (!broadcasts_.empty() && broadcasts_.front().first < seq) {
    ++(broadcasts_.front().second ? due : maybe);
    broadcasts_.pop_front();
  }
  check(hello_pool_ >= due && hello_pool_ <= due + maybe,
        std::to_string(hello_pool_) + " hello requests for " + std::to_string(due) + " broadcasts that must bring one and " +
            std::to_string(maybe) + " sent during a transfer, before message " + std::to_string(seq));
  hello_pool_ = 0;
  for (auto it = deferred_.begin(); it != deferred_.end();) {
    if (it->first < seq) {
      it->second();
      it = deferred_.erase(it);
    } else {
      ++it;
    }
  }
}

// The variables (or only the one numbered `only`) against the values the model last set.
void Model::check_vars(const std::string& when, int only) {
  auto wanted = [&](int v) { return only < 0 || only == v; };
  if (wanted(0)) {
    check(local_->defroster == vars_.defroster, when + ": ORVADefroster is " + std::to_string(local_->defroster) +
                                                    ", set " + std::to_string(vars_.defroster));
  }
  const char* banners[4] = {local_->still_banner1, local_->still_banner2, local_->video_banner1,
                            local_->video_banner2};
  for (int i = 0; i < 4; ++i) {
    if (!wanted(1 + i)) continue;
    check(std::string(banners[i], strnlen(banners[i], 256)) == vars_.banner[i],
          when + ": " + kBannerNames[i] + " is \"" + banners[i] + "\", set \"" + vars_.banner[i] + "\"");
  }
  double pos[2];
  std::memcpy(&pos[0], &sys_->gps_latitude, sizeof pos[0]);
  std::memcpy(&pos[1], &sys_->gps_longitude, sizeof pos[1]);
  const double set[2] = {vars_.lat, vars_.lon};
  for (int i = 0; i < 2; ++i) {
    if (!wanted(5 + i)) continue;
    check(std::memcmp(&pos[i], &set[i], sizeof pos[i]) == 0,
          when + ": " + (i == 0 ? "ORVAGPSLatitude" : "ORVAGPSLongitude") + " is " + std::to_string(pos[i]) +
              ", set " + std::to_string(set[i]));
  }
}

void Model::check_deadlines() {
  const auto now = Clock::now();
  for (const Expect& e : expects_) check(now < e.deadline, "no reply to " + e.what + " within 10 s");
  if (tx_.window && tx_.next == Transfer::kResend && tx_.resend_due != Clock::time_point{} && now > tx_.resend_due) {
    fail("the chunk at offset " + std::to_string(tx_.offset) + " was not resent within the response time-out (+5 s)");
  }
  // Every request posted gets a status, whatever restarts came in between.
  if (tx_.window && now > tx_.status_by) {
    fail("the transfer request of " + tx_.leaf + " got no status " +
         std::to_string(std::chrono::duration_cast<seconds>(now - tx_.requested).count()) + " s after it was posted");
  }
  // A SIGTERM ends sornet within a second, whatever it waits for.
  if (stopping_ && sornet_.running() && now > stop_sent_ + seconds(1)) {
    fail("sornet still ran 1 s after its SIGTERM");
  }
  // A committed change takes effect once the running activity has ended.
  const auto period_end = period_open_ && period_until_ != Clock::time_point::max() ? period_until_ : Clock::time_point{};
  if (restart_due_ && committed_ && !tx_.window && expects_.empty() &&
      now > std::max({activity_end_, timer_floor_, period_end}) + seconds(10)) {
    fail("a committed change never took effect: no restart 10 s after the link's last activity ended");
  }
}

// --- line ---

// Waits in real time until sornet has nothing left to do at the present time: each of its threads
// waits on the clock and has looked at it since it last moved, and what was written to it has been
// taken (unless it is not reading the line, as in a please-wait's sleep).
void Model::settle() {
  const auto limit = Real::now() + seconds(20);
  for (int spins = 0;; ++spins) {
    rest_blocked_ = false;
    if (!sornet_.running()) return;
    const pid_t pid = sornet_.pid();
    int unread = 0;
    ioctl(slave_, FIONREAD, &unread);
    const bool reading = g_clock->polling(pid);
    const bool taken = !input_pending_ || g_clock->wakes(pid) != input_wakes_ || !reading;
    // A thread blocked on another that waits on the clock (a join, a lock) rests too, once it has
    // stayed blocked a while.
    const bool blocked_ok = Real::now() > limit - seconds(20) + milliseconds(100);
    if (g_clock->quiescent(pid, 1, blocked_ok) && (unread == 0 || !reading) && taken) {
      input_pending_ = false;
      rest_blocked_ = !g_clock->quiescent(pid, 1);
      return;
    }
    check(Real::now() < limit, "sornet did not come to rest within 20 s of real time (" + std::to_string(unread) +
                                   " bytes unread; input " + (input_pending_ ? "written" : "none") + " at wake " +
                                   std::to_string(input_wakes_) + ", now " + std::to_string(g_clock->wakes(pid)) + "; " +
                                   g_clock->describe(pid) + ")");
    if (spins > 50) usleep(100);
  }
}

// What the camera wrote: its frames arrive when their last byte has crossed the line.
void Model::read_camera() {
  uint8_t buf[4096];
  for (;;) {
    const ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return;
    rx_free_ = std::max(Clock::now(), rx_free_) + line_time(static_cast<size_t>(n));
    std::vector<dl::Frame> frames;
    deframer_.feed(buf, static_cast<size_t>(n), frames);
    for (dl::Frame& f : frames) in_.push_back({rx_free_, std::move(f)});
  }
}

// Messages the model sends at its own times: keep-open messages through a held period.
void Model::timed_events() {
  const auto now = Clock::now();
  // A commit or a stop ends the episode: nothing opens a period behind them.
  if (stopping_ || restart_due_) keep_open_until_ = std::min(keep_open_until_, now);
  if (keep_open_until_ > now && keep_open_next_ <= now && period_uncertain()) {
    // A period with no run-out (max) is uncertain only until the camera's timer floor: adding to
    // max overflowed into the past, and the clock then crept on in steps of a nanosecond.
    const auto settled = period_until_ == Clock::time_point::max() ? timer_floor_ : std::max(period_until_, timer_floor_);
    keep_open_next_ = settled + seconds(1);
  } else if (keep_open_until_ > now && keep_open_next_ <= now) {
    config(19, {4}, {6}, "keep-open");
    keep_open_next_ = now + seconds(25 + pick(10));
  }
}

// The model's time loop: everything due at the present time happens, then the clock moves to the
// next thing due (a frame's arrival, a message of the model's, the end of a wait of the camera's).
void Model::run_until(Clock::time_point end) {
  check(!answer_held_, "the model let the link's time run while it held a chunk's answer back");
  for (;;) {
    settle();
    read_camera();
    bool did = false;
    while (!in_.empty() && in_.front().at <= Clock::now()) {
      const dl::Frame f = std::move(in_.front().frame);
      in_.pop_front();
      handle(f);
      did = true;
    }
    while (!out_.empty() && out_.front().at <= Clock::now()) {
      const Bytes w = std::move(out_.front().wire);
      out_.pop_front();
      // Taken once the camera's reader has woken since before the first write: later writes may
      // reach it in the same read.
      if (sornet_.running() && !input_pending_) {
        input_pending_ = true;
        input_wakes_ = g_clock->wakes(sornet_.pid());
      }
      size_t done = 0;
      while (done < w.size()) {
        const ssize_t n = ::write(master_, w.data() + done, w.size() - done);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
          usleep(100);
          continue;
        }
        check(n > 0, "writing to the camera's line failed");
        done += static_cast<size_t>(n);
      }
      g_clock->poke();
      did = true;
    }
    if (tx_.window && !tx_.request.running()) {
      const std::string out = tx_.request.finish(milliseconds(2000)).out;
      const size_t at = out.find("transfer status: ");
      check(at != std::string::npos, "system_server reported no status: " + out);
      end_transfer(std::atoi(out.c_str() + at + 17));
      did = true;
    }
    if (!ending_ && !sornet_.running()) {
      sornet_ended();
      did = true;
    }
    timed_events();
    check_deadlines();
    if (did) continue;
    const auto now = Clock::now();
    if (now >= end) return;
    auto next = end;
    if (!in_.empty()) next = std::min(next, in_.front().at);
    if (!out_.empty()) next = std::min(next, out_.front().at);
    if (keep_open_until_ > now) next = std::min(next, std::max(keep_open_next_, now));
    if (stopping_) next = std::min(next, stop_sent_ + seconds(1) + nanoseconds(1));
    const int64_t wake = g_clock->next_wake(sornet_.pid());
    if (wake != INT64_MAX) next = std::min(next, Clock::time_point(nanoseconds(wake)));
    if (rest_blocked_) next = std::min(next, now + milliseconds(10));
    g_clock->advance_to(std::max(next, now + nanoseconds(1)).time_since_epoch().count());
  }
}

void Model::handle(const dl::Frame& f) {
  check(f.signature_ok, "a frame from the camera with a bad signature: " + hex(f.bytes));
  check(f.bytes.size() >= 6, "a frame from the camera too short to be one: " + hex(f.bytes));
  const Bytes payload(f.bytes.begin(), f.bytes.end() - 2);
  const uint8_t ls = payload[0] >> 4;
  Expect::Kind kind = ls == 15 ? Expect::kShort : ls == 9 ? Expect::kLink : Expect::kFull;
  const size_t hsize = kind == Expect::kShort ? 3 : kind == Expect::kLink ? 4 : 10;
  check(payload.size() >= hsize, "a frame from the camera shorter than its header: " + hex(f.bytes));
  const Bytes head(payload.begin(), payload.begin() + static_cast<long>(hsize));
  const Bytes body(payload.begin() + static_cast<long>(hsize), payload.end());
  note("rx " + hex(payload));

  // A reply: the expectation with this kind, type and transaction number (link frames carry
  // neither).
  for (auto it = expects_.begin(); it != expects_.end(); ++it) {
    if (it->kind != kind) continue;
    const bool same = kind == Expect::kLink ||
                      (kind == Expect::kShort ? it->head[1] == head[1] && it->head[2] == head[2]
                                              : it->head[8] == head[8] && it->head[9] == head[9] &&
                                                    (it->head[4] >> 4) == (head[4] >> 4));
    if (!same) continue;
    Expect e = std::move(*it);
    expects_.erase(it);
    answered_up_to(e.seq);
    check(head == e.head, "the reply to " + e.what + " has the header " + hex(head) + ", not " + hex(e.head));
    check(body == e.body, "the reply to " + e.what + " has the body " + hex(body, 40) + ", not " + hex(e.body, 40));
    if (e.post) e.post();
    return;
  }
  check(kind == Expect::kFull, "an unexpected " + std::string(kind == Expect::kShort ? "short" : "link") +
                                   " frame from the camera: " + hex(payload));
  const dl::Header h = f.header();
  if (h.hi_proto == 0 && h.msg_type == 9) return camera_hello(f);
  if (h.hi_proto == 1 && h.msg_type == 23) return camera_clock(f);
  if (h.hi_proto == 1 && h.msg_type == 28) return camera_chunk(f);
  fail("an unexpected frame from the camera (proto " + std::to_string(h.hi_proto) + ", type " +
       std::to_string(h.msg_type) + ", transaction " + std::to_string(h.tran_nbr) + ", " +
       std::to_string(body.size()) + " body bytes): " + hex(payload) +
       (tx_.window ? " during a transfer whose transaction is " + std::to_string(tx_.tran) : ""));
}

// --- the camera's own requests ---

void Model::camera_hello(const dl::Frame& f) {
  const dl::Header h = f.header();
  const Bytes want = [&] {
    Bytes b = reply_head(0, 9, h.tran_nbr);
    append(b, {0x00, 0x01, 0xFF, 0xFF});
    return b;
  }();
  check(Bytes(f.bytes.begin(), f.bytes.end() - 2) == want, "a malformed hello request: " + hex(f.bytes));
  check(++hello_pool_ <= broadcasts_.size(), "a hello request that no broadcast asked for");
  ++hellos_;
  Bytes r = header(0, 137, h.tran_nbr);
  append(r, {0x00, 0x02, 0x00, 0x00});
  send(r, "hello response");
}

void Model::camera_clock(const dl::Frame& f) {
  const dl::Header h = f.header();
  check(tx_.window && tx_.complete && clock_sync_, "a clock request outside the synchronisation after a transfer: " + hex(f.bytes));
  check(!tx_.clock_answered, "a clock request after the clock response was sent: the response was not taken");
  check(tx_.expect_status < 0, "a clock request after the sixth went unanswered");
  Bytes want = {static_cast<uint8_t>(0xA0 | (kLogger >> 8)), kLogger & 0xFF, static_cast<uint8_t>(0x50 | (kCam >> 8)),
                kCam & 0xFF, static_cast<uint8_t>(0x10 | (kLogger >> 8)), kLogger & 0xFF, kCam >> 8, kCam & 0xFF,
                23, h.tran_nbr};
  append(want, be16(kSecurity));
  append(want, Bytes(8, 0));
  check(Bytes(f.bytes.begin(), f.bytes.end() - 2) == want, "a malformed clock request: " + hex(f.bytes));
  if (tx_.clock_never || uniform() < 0.2) {
    ++tally_.faults["clock request unanswered"];
    if (++tx_.clock_silent >= kSendsBeforeGivingUp && !tx_.clock_answered) tx_.expect_status = 6;
    return;
  }
  const uint32_t s = static_cast<uint32_t>(time(nullptr) - 631152000);
  Bytes r = header(1, 151, h.tran_nbr);
  r.push_back(0);
  append(r, be32(s));
  send(r, "clock response");
  tx_.clock_answered = true;
  tx_.expect_status = 0;
}

void Model::camera_chunk(const dl::Frame& f) {
  Transfer& t = tx_;
  const dl::Header h = f.header();
  check(!(t.window && t.next == Transfer::kEnded && t.complete),
        "the file sent again (transaction " + std::to_string(h.tran_nbr) +
            ") after the datalogger acknowledged its last chunk: " + hex(f.bytes));
  // A stopped sornet sends what it had queued before it closes the port, a chunk of the transfer
  // whose status it has already reported among it. That transfer's first frame, queued as the stop
  // came, carries a transaction the model has not seen yet: it is known by the file's name at
  // offset 0.
  const auto first_frame_of_the_file = [&] {
    const Bytes b = f.body();
    const size_t n = t.remote.size();
    if (t.remote.empty() || b.size() < 2 + n + 7) return false;
    if (!std::equal(t.remote.begin(), t.remote.end(), b.begin() + 2) || b[2 + n] != 0) return false;
    return b[2 + n + 3] == 0 && b[2 + n + 4] == 0 && b[2 + n + 5] == 0 && b[2 + n + 6] == 0;
  };
  if (!t.window && stopping_ && (h.tran_nbr == t.tran || first_frame_of_the_file())) {
    note("a chunk sent on by the stopping camera");
    return;
  }
  check(t.window && t.next != Transfer::kEnded, "a file-send outside a transfer: " + hex(f.bytes));
  const Bytes body = f.body();
  // Security code, name and NUL, 0, close flag, offset, data.
  check(body.size() >= 2 + 1 + 1 + 1 + 4, "a file-send too short: " + hex(f.bytes));
  check(body[0] == (kSecurity >> 8) && body[1] == (kSecurity & 0xFF), "a file-send with a wrong security code");
  size_t nul = 2;
  while (nul < body.size() && body[nul] != 0) ++nul;
  check(nul + 7 <= body.size(), "a file-send whose name runs to its end");
  const std::string name(body.begin() + 2, body.begin() + static_cast<long>(nul));
  check(body[nul + 1] == 0, "a file-send without its 0 byte after the name");
  const bool last = body[nul + 2] != 0;
  uint32_t offset = 0;
  for (int k = 0; k < 4; ++k) offset = (offset << 8) | body[nul + 3 + static_cast<size_t>(k)];
  const std::string data(body.begin() + static_cast<long>(nul + 7), body.end());
  const std::string where = "the file-send at offset " + std::to_string(offset);
  check(h.link_state == 10 && h.dst_phy == kLogger && h.src_phy == kCam && h.dst_node == kLogger &&
            h.src_node == kCam && h.hop_count == 0,
        where + " has wrong addresses: " + hex(f.bytes));
  check(h.expect_more == (last ? 0 : 1), where + " has expect_more " + std::to_string(h.expect_more));
  check(name == (offset == 0 ? t.remote : std::string()), where + " names \"" + name + "\"");
  check(offset <= t.data.size(), where + " lies past the file's end");
  const std::string want = t.data.substr(offset, 256);
  check(data == want, where + " carries other bytes than the file's (" + std::to_string(data.size()) + " of " +
                          std::to_string(want.size()) + ")");
  check(last == (data.size() < 256), where + " has the close flag " + std::to_string(last));
  switch (t.next) {
    case Transfer::kFirst:
    case Transfer::kRestart:
      check(offset == 0, where + " where the file's start was due");
      t.tran = h.tran_nbr;
      break;
    case Transfer::kAdvance:
      check(offset == t.offset + 256 && h.tran_nbr == t.tran,
            where + " (transaction " + std::to_string(h.tran_nbr) + ") where the chunk after offset " +
                std::to_string(t.offset) + " (transaction " + std::to_string(t.tran) + ") was due");
      break;
    case Transfer::kResend:
      check(offset == t.offset && h.tran_nbr == t.tran,
            where + " (transaction " + std::to_string(h.tran_nbr) + ") where the resend of offset " +
                std::to_string(t.offset) + " (transaction " + std::to_string(t.tran) + ") was due");
      break;
    case Transfer::kEnded:
      break;
  }
  ++tally_.chunks;
  if (t.next != Transfer::kResend) t.silent = 0;
  t.offset = offset;
  if (offset == 0) t.stored.clear();
  if (t.stored.size() == offset) t.stored += data;
  answer_chunk(h, offset, last);
}

// The datalogger's answer to a chunk, faults mixed in, and what the camera must do next.
void Model::answer_chunk(const dl::Header& h, uint32_t offset, bool last) {
  Transfer& t = tx_;
  // Field-size files have thousands of chunks: the rates below are per chunk of a few-kB file,
  // scaled down so that a picture meets about as many messages and faults as such a file did.
  // A request between two chunks, sent before the answer. The chunk is taken but not yet answered:
  // the link's time must not run meanwhile, or the camera's time-out would pass under an answer
  // the model still holds back.
  answer_held_ = true;
  if (uniform() < 0.25 * t.scale) random_message(true);
  answer_held_ = false;
  const auto now = Clock::now();
  if (keep_open_until_ <= now && !restart_due_ && !t.complete && uniform() < 0.3 * t.scale / 10) {
    // A period held open through the transfer, now and then past its time limit.
    keep_open_until_ = !clock_sync_ && uniform() < 0.5 ? t.requested + seconds(t.limit_s + 30)
                                                        : now + seconds(30 + pick(120));
    keep_open_next_ = now;
    ++tally_.faults["configuration period held open through a transfer"];
  }
  auto ack = [&](uint8_t code, uint32_t off, uint8_t tr, const std::string& kind) {
    Bytes r = header(1, 156, tr);
    r.push_back(code);
    append(r, be32(off));
    send(r, kind);
  };
  auto unanswered = [&](const std::string& fault) {
    ++tally_.faults[fault];
    if (++t.silent >= kSendsBeforeGivingUp) {
      t.next = Transfer::kEnded;
      t.expect_status = 5;
      return;
    }
    t.next = Transfer::kResend;
    t.resend_due = std::max(Clock::now() + timeout(), timer_floor_) + std::chrono::seconds(5);
    if (uniform() < 0.3 * t.scale) random_message(true);  // a request just before the resend
  };
  auto restart = [&](bool full) {
    t.silent = 0;
    if (t.restarts >= kMaxRestarts) {
      t.next = Transfer::kEnded;
      t.expect_status = full ? 9 : 5;
      return;
    }
    ++t.restarts;
    t.next = Transfer::kRestart;
  };
  auto done = [&] {
    t.silent = 0;
    t.next = Transfer::kEnded;
    t.complete = t.stored == t.data;
    // With the clock synchronised after it, a held period must end for the synchronisation.
    if (clock_sync_) keep_open_until_ = std::min(keep_open_until_, Clock::now());
    check(t.complete, "the datalogger holds a different file than the camera's after the last chunk");
    if (!clock_sync_) t.expect_status = 0;
  };

  const double r = last ? uniform() : uniform() / t.scale;
  if (t.for_good_silent) {
    unanswered("acknowledgement dropped");
  } else if (t.for_good_full) {
    ++tally_.faults["full"];
    ack(2, offset, h.tran_nbr, "file acknowledgement (full)");
    restart(true);
  } else if (r < 0.06) {
    unanswered("acknowledgement dropped");
  } else if (r < 0.09) {
    ack(0, offset + 4096, h.tran_nbr, "file acknowledgement (wrong offset)");
    unanswered("acknowledgement for a wrong offset only");
  } else if (r < 0.12) {
    ++tally_.faults["full"];
    ack(2, offset, h.tran_nbr, "file acknowledgement (full)");
    restart(true);
  } else if (r < 0.15 && !last) {
    ++tally_.faults["close frame mid-file"];
    send({static_cast<uint8_t>(0xB0 | (kCam >> 8)), kCam & 0xFF, 0, 0}, "close frame (mid-file)");
    restart(false);
  } else if (r < 0.2 && last) {
    send({static_cast<uint8_t>(0xB0 | (kCam >> 8)), kCam & 0xFF, 0, 0}, "close frame (last chunk)");
    done();
  } else if (r < 0.3 && last) {
    // The last acknowledgement and a close frame in one write: the acknowledgement ends the file.
    Bytes a = header(1, 156, h.tran_nbr);
    a.push_back(0);
    append(a, be32(offset));
    send_glued({{a, "file acknowledgement"}, {{static_cast<uint8_t>(0xB0 | (kCam >> 8)), kCam & 0xFF, 0, 0}, "close frame (after the last acknowledgement)"}});
    done();
  } else if (r < 0.35) {
    // An acknowledgement and a request in one write.
    Bytes a = header(1, 156, h.tran_nbr);
    a.push_back(0);
    append(a, be32(offset));
    const uint8_t tr = tran();
    Bytes q = header(0, 9, tr);
    append(q, {0x00, 0x01, 0xFF, 0xFF});
    Expect e;
    e.seq = ++seq_;
    e.what = "hello request (behind an acknowledgement)";
    e.head = reply_head(0, 137, tr);
    e.body = {0x00, 0x02, 0x00, 0x00};
    expect(std::move(e));
    send_glued({{a, "file acknowledgement"}, {q, "hello request"}});
    if (last) {
      done();
    } else {
      t.next = Transfer::kAdvance;
    }
  } else {
    if (r < 0.22) {
      ++tally_.faults["acknowledgement with a wrong transaction first"];
      ack(0, offset, static_cast<uint8_t>(h.tran_nbr ^ 0x40), "file acknowledgement (wrong transaction)");
    } else if (r < 0.25) {
      ++tally_.faults["acknowledgement with a wrong offset first"];
      ack(0, offset + 256, h.tran_nbr, "file acknowledgement (wrong offset)");
    }
    ack(0, offset, h.tran_nbr, "file acknowledgement");
    if (last) {
      done();
    } else {
      t.next = Transfer::kAdvance;
    }
  }
  if (uniform() < 0.15 * t.scale) random_message(true);  // a request racing the next chunk
}

void Model::start_transfer() {
  Transfer& t = tx_;
  // Pictures of field size, and now and then a file at the chunks' edges.
  const double r = uniform();
  const size_t span = cfg_.max_picture - cfg_.min_picture;
  size_t size = r < 0.02 ? 0 : r < 0.05 ? 1 + static_cast<size_t>(pick(255)) : r < 0.08 ? 256u * (1 + static_cast<size_t>(pick(2)))
               : cfg_.min_picture + static_cast<size_t>(rng_() % (span + 1));
  ++transfers_started_;
  t.leaf = "traffic" + std::to_string(cfg_.seed) + "_" + std::to_string(transfers_started_) + ".jpg";
  t.path = transfer_test::make_file(t.leaf, size, static_cast<unsigned>(cfg_.seed * 131 + static_cast<uint64_t>(transfers_started_)));
  t.data = test_support::read_file(t.path);
  t.remote = "0002_" + t.leaf;
  t.next = Transfer::kFirst;
  t.offset = 0;
  t.silent = t.restarts = 0;
  t.stored.clear();
  t.complete = false;
  t.expect_status = -1;
  t.clock_answered = false;
  t.clock_silent = 0;
  t.resend_due = {};
  t.stopped = false;
  t.scale = std::min(1.0, 12.0 / (1.0 + static_cast<double>(size / 256)));
  static constexpr unsigned kFactor[] = {1, 2, 3, 4, 8};  // the camera's seconds per KiB by baud rate
  unsigned code = 0;
  while (code < 4 && std::array<unsigned, 5>{115200, 57600, 38400, 19200, 9600}[code] != baud_) ++code;
  t.limit_s = static_cast<unsigned>(size / 1024) * kFactor[code] + 120;
  t.requested = Clock::now();
  // Two waits for the link, the transfer, the clock's synchronisation, and room for please-waits.
  t.status_by = t.requested + seconds(120 + 120 + t.limit_s + 120 + 300);
  // Rare runs of the datalogger's hard faults; their time-outs cost only the link's time.
  const bool cheap = true;
  const double m = uniform();
  t.for_good_silent = cheap && m < 0.04;
  t.for_good_full = m >= 0.04 && m < 0.08;
  t.clock_never = cheap && m >= 0.08 && m < 0.12;
  if (t.for_good_silent) ++tally_.faults["datalogger silent for a whole transfer"];
  if (t.for_good_full) ++tally_.faults["datalogger full for a whole transfer"];
  if (t.clock_never && clock_sync_) ++tally_.faults["clock never answered"];
  t.window = true;
  note("transfer " + t.leaf + " of " + std::to_string(size) + " bytes requested");
  t.request = test_support::Child({"system_server", "--request-transfer", t.path, t.leaf, "--timeout", "3600"});
  check(t.request.started(), "system_server did not start: " + t.request.error());
}

void Model::end_transfer(int status) {
  Transfer& t = tx_;
  t.window = false;
  note("transfer " + t.leaf + " ended with status " + std::to_string(status));
  ++tally_.transfers;
  ++tally_.statuses[status];
  activity_end_ = Clock::now();
  keep_open_until_ = std::min(keep_open_until_, Clock::now());
  const std::string what = "the transfer of " + t.leaf + " (" + std::to_string(t.data.size()) + " bytes)";
  if (t.stopped) {
    // A stop or a restart came in between: any status, but a success only for a file stored whole.
    check(status != 0 || (t.complete && t.stored == t.data), what + " reported status 0 after a stop, not stored whole");
    if (status == 0) tally_.bytes_delivered += t.data.size();
    return;
  }
  check(t.expect_status >= 0, what + " ended with status " + std::to_string(status) +
                                  " while the model still expected a " +
                                  (t.next == Transfer::kResend ? "resend" : t.complete ? "clock request" : "chunk"));
  check(status == t.expect_status,
        what + " ended with status " + std::to_string(status) + ", expected " + std::to_string(t.expect_status));
  // A file the datalogger stored complete is a success, and a success is stored complete.
  check((status == 0 || status == 6) == t.complete, what + ": status and stored file disagree");
  if (status == 0) {
    check(t.stored == t.data, what + ": the stored file differs");
    tally_.bytes_delivered += t.data.size();
    if (clock_sync_) ++clock_synced_;
  }
}

// --- the camera's process ---

void Model::sigterm(const std::string& why) {
  if (stopping_ || !sornet_.running()) return;
  // Sent while sornet's threads sleep in their waits, as they mostly do on a camera, not in the
  // microseconds between two looks at the clock, where a real sleep would miss it as well.
  test_support::wait_until([&] { return g_clock->quiescent(sornet_.pid(), 1, true) && g_clock->all_asleep(sornet_.pid()); },
                           milliseconds(50));
  ::kill(sornet_.pid(), SIGTERM);
  stopping_ = true;
  stop_sent_ = Clock::now();
  ++tally_.stops;
  if (tx_.window) tx_.stopped = true;
  note("SIGTERM " + why);
}

void Model::sornet_ended() {
  const std::optional<int> status = sornet_.wait(milliseconds(0));
  const int st = status.value_or(-1);
  // Its last frames (a commit's reply among them) are taken first.
  read_camera();
  if (!in_.empty()) g_clock->advance_to(in_.back().at.time_since_epoch().count());
  while (!in_.empty()) {
    const dl::Frame f = std::move(in_.front().frame);
    in_.pop_front();
    handle(f);
  }
  note("sornet ended with status " + std::to_string(st));
  // The status of a request it ran is posted before it ends.
  if (tx_.window && tx_.request.wait(milliseconds(2000)).has_value()) {
    const std::string out = tx_.request.finish(milliseconds(2000)).out;
    const size_t at = out.find("transfer status: ");
    check(at != std::string::npos, "system_server reported no status: " + out);
    end_transfer(std::atoi(out.c_str() + at + 17));
  }
  check(stopping_ || restart_due_, "sornet ended (status " + std::to_string(st) +
                                       ") with neither a commit nor a SIGTERM asking for it");
  check(st == 0, "sornet ended with status " + std::to_string(st));
  if (!stopping_) {
    check(!tx_.window || tx_.next == Transfer::kFirst,
          "sornet restarted for a commit while the transfer of " + tx_.leaf + " ran, before its status");
    ++tally_.restarts;
  }
  if (committed_) {
    const uint16_t stored = link_test::fram_get<uint16_t>(kOpaqueSettingOffset);
    check(stored == *committed_, "the committed setting is " + std::to_string(stored) + " in FRAM, committed " +
                                     std::to_string(*committed_));
    setting_baseline_ = *committed_;
    committed_.reset();
  }
  restart_due_ = stopping_ = false;
  // What was on the line to or from the camera is lost with it; a set-variable in flight may or may
  // not have been taken.
  expects_.clear();
  deferred_.clear();
  broadcasts_.clear();
  hello_pool_ = 0;
  in_.clear();
  out_.clear();
  tx_free_ = rx_free_ = Clock::now();
  deframer_ = dl::Deframer{};
  tcflush(slave_, TCIFLUSH);
  input_pending_ = false;
  vars_.defroster = local_->defroster;
  const char* banners[4] = {local_->still_banner1, local_->still_banner2, local_->video_banner1,
                            local_->video_banner2};
  for (int i = 0; i < 4; ++i) vars_.banner[i] = std::string(banners[i], strnlen(banners[i], 256));
  std::memcpy(&vars_.lat, &sys_->gps_latitude, sizeof vars_.lat);
  std::memcpy(&vars_.lon, &sys_->gps_longitude, sizeof vars_.lon);
  period_open_ = false;
  setting_in_period_.reset();
  keep_open_until_ = {};
  timer_floor_ = waits_end_ = {};
  if (tx_.window) {
    // Not yet taken by the process that ended: the next one runs it from its start.
    Transfer& t = tx_;
    t.stopped = true;
    t.next = Transfer::kFirst;
    t.offset = 0;
    t.silent = t.restarts = 0;
    t.stored.clear();
    t.complete = false;
    t.expect_status = -1;
    t.clock_answered = false;
    t.clock_silent = 0;
    t.resend_due = {};
    t.status_by += seconds(60);
  }
  start_sornet();
  wait_ready();
}

// Settles the model's view of the configuration period before a message whose answer depends on
// it: never within the second its timer may run out in, nor during a please-wait, after which the
// camera takes the frames before it looks at the timer.
bool Model::period_uncertain() const {
  const auto now = Clock::now();
  if (!period_open_) return false;
  if (timer_floor_ > now) return true;
  return period_until_ != Clock::time_point::max() && now >= period_until_ - milliseconds(2500) &&
         now < period_until_ + seconds(1);
}

void Model::settle_period() {
  if (!period_open_) return;
  if (timer_floor_ > Clock::now()) run_until(timer_floor_ + seconds(1));
  const auto now = Clock::now();
  if (period_until_ != Clock::time_point::max() && now >= period_until_ - milliseconds(2500) &&
      now < period_until_ + seconds(1)) {
    run_until(period_until_ + seconds(1));
  }
  if (period_open_ && period_until_ != Clock::time_point::max() && Clock::now() >= period_until_) {
    period_open_ = false;
    note("the configuration period ran out");
  }
}

// Commits the image: the opaque setting as the period holds it. The camera restarts once, after the
// running activity.
void Model::commit() {
  settle_period();
  const uint16_t value = period_open_ ? setting_in_period_.value_or(setting_baseline_) : setting_baseline_;
  config(19, {1}, {1}, "commit", [this, value] {
    committed_ = value;
    activity_end_ = Clock::now();
  });
  // From here on nothing opens a new period, which would hold the restart back.
  restart_due_ = true;
  period_open_ = false;
  setting_in_period_.reset();
  ++tally_.commits;
}

// --- the model's own messages ---

void Model::set_variable(bool good_security) {
  // A value for one of the table's variables, in one of the codes a datalogger uses for its type.
  const int which = pick(8);
  std::string name;
  uint8_t code = 0;
  Bytes value;
  uint16_t count = 0;
  std::function<void()> apply;
  switch (which) {
    case 0: {
      const uint8_t v = static_cast<uint8_t>(std::array<int, 4>{0, 1, 5, 255}[static_cast<size_t>(pick(4))]);
      name = "ORVADefroster";
      code = 1;
      value = {v};
      apply = [this, v] { vars_.defroster = v != 0 ? 1 : 0; };
      break;
    }
    case 1: case 2: case 3: case 4: {
      const int i = which - 1;
      name = kBannerNames[i];
      const size_t len = uniform() < 0.1 ? 254 : static_cast<size_t>(pick(40));
      std::string text;
      for (size_t k = 0; k < len; ++k) text += static_cast<char>(' ' + pick(95));
      if (uniform() < 0.5) {
        code = 16;
        value.assign(text.begin(), text.end());
        value.push_back(0);
      } else {
        code = 11;
        value.assign(text.begin(), text.end());
        count = static_cast<uint16_t>(text.size());
      }
      apply = [this, i, text] { vars_.banner[i] = text; };
      break;
    }
    case 5: case 6: {
      const double d = std::uniform_real_distribution<double>(-180, 180)(rng_);
      uint64_t bits;
      std::memcpy(&bits, &d, sizeof bits);
      name = which == 5 ? "ORVAGPSLatitude" : "ORVAGPSLongitude";
      code = 18;
      for (int k = 7; k >= 0; --k) value.push_back(static_cast<uint8_t>(bits >> (8 * k)));
      apply = [this, which, d] { (which == 5 ? vars_.lat : vars_.lon) = d; };
      break;
    }
    default:
      // Only 0: any other value shuts the camera down.
      name = "ORVAShutdown";
      code = 1;
      value = {0};
      apply = [] {};
      break;
  }
  Bytes body = be16(good_security ? kSecurity : static_cast<uint16_t>(kSecurity ^ (1 + pick(0xFFFE))));
  for (char c : std::string("Public")) body.push_back(static_cast<uint8_t>(c));
  body.push_back(0);
  body.push_back(code);
  append(body, Bytes(name.begin(), name.end()));
  body.push_back(0);
  append(body, be16(count));
  append(body, value);
  // Variable number in var_sent_, -1 for the shutdown word.
  const int v = which < 7 ? which : -1;
  if (!good_security) {
    const uint8_t t = tran();
    Bytes f = header(1, 27, t);
    append(f, body);
    send(f, "set-variable, wrong security code");
    const uint64_t seq = ++seq_;
    if (v >= 0) var_sent_[static_cast<size_t>(v)] = seq;
    deferred_.emplace_back(seq, [this, v, seq, name] {
      if (v >= 0 && var_sent_[static_cast<size_t>(v)] == seq) check_vars(name + " set with a wrong security code", v);
    });
    return;
  }
  request_full("set-variable " + name, 1, 27, body, 1, 155, {0}, [this, apply, name, v, seq = seq_ + 1] {
    apply();
    if (v >= 0 && var_sent_[static_cast<size_t>(v)] == seq) check_vars("after setting " + name, v);
  });
  if (v >= 0) var_sent_[static_cast<size_t>(v)] = seq_;
}

// A configuration message in a short or full frame; reply_body empty: none expected.
void Model::config(uint8_t type, const Bytes& fields, const Bytes& reply_body, const std::string& kind,
                   std::function<void()> post, bool good_security) {
  const bool short_frame = uniform() < 0.5;
  const uint8_t t = tran();
  const Bytes sec = be16(good_security ? kSecurity : static_cast<uint16_t>(kSecurity + 1 + pick(100)));
  Bytes f;
  Expect e;
  if (short_frame) {
    const uint8_t nib = static_cast<uint8_t>(pick(16));
    f = {static_cast<uint8_t>(0xF0 | nib), type, t};
    e.kind = Expect::kShort;
    e.head = {static_cast<uint8_t>(0xF0 | nib), static_cast<uint8_t>(type | 0x80), t};
  } else {
    f = header(static_cast<uint8_t>(pick(2)), type, t);
    e.head = reply_head(0, static_cast<uint8_t>(type | 0x80), t);
  }
  append(f, sec);
  append(f, fields);
  const std::string name = kind + (short_frame ? " (short frame)" : " (full frame)");
  if (!good_security) {
    send(f, name);
    ++seq_;
    return;
  }
  e.seq = ++seq_;
  e.what = name;
  e.body = reply_body;
  // A period past its end is over, before this message opens a new one.
  if (period_open_ && period_until_ != Clock::time_point::max() && Clock::now() >= period_until_ &&
      timer_floor_ <= Clock::now())
    period_open_ = false;
  // Every answered configuration message (re)starts the period's 40 s but a close or a commit,
  // which end it.
  const bool ends = type == 19 && !fields.empty() && (fields[0] == 5 || fields[0] == 1);
  if (!ends) {
    // A period that opens starts from the stored settings.
    if (!period_open_) setting_in_period_.reset();
    period_open_ = true;
    period_until_ = Clock::time_point::max();
  }
  e.post = [this, ends, post = std::move(post)] {
    if (!ends) period_until_ = Clock::now() + seconds(40);
    if (post) post();
  };
  expect(std::move(e));
  send(f, name);
}

// Sets the opaque setting (or not) and reads it back in the same configuration period.
void Model::settings_get_set(bool set) {
  settle_period();
  if (!period_open_) setting_in_period_.reset();
  if (set) {
    const uint16_t v = static_cast<uint16_t>(rng_());
    Bytes fields = be16(kOpaqueSetting);
    append(fields, be16(2));
    append(fields, be16(v));
    Bytes reply = {0x01};
    append(reply, be16(kOpaqueSetting));
    reply.push_back(1);
    config(16, fields, reply, "set settings");
    setting_in_period_ = v;
  }
  const uint16_t now = setting_in_period_.value_or(setting_baseline_);
  Bytes fields = be16(kOpaqueSetting);
  append(fields, be16(kOpaqueSetting));
  Bytes reply = {0x01, 0x00, 0x47, 0x00, 0x00, 0x01};
  append(reply, be16(kOpaqueSetting));
  append(reply, be16(2));
  append(reply, be16(now));
  config(15, fields, reply, "get settings");
}

void Model::random_message(bool in_transfer) {
  enum Kind {
    kHello, kDescribe, kType23, kSetVar, kSetVarBad, kLinkFrame, kLinkOther, kBroadcastCam, kBroadcastAll,
    kBroadcastOther, kFullOther, kGet, kSet, kKeepOpen, kClose, kConfigBad, kPleaseWait, kClockStray, kAckStray,
    kCloseFrame, kCommit, kStop, kCount
  };
  static constexpr int kWeight[kCount] = {6, 3, 3, 10, 3, 3, 2, 3, 3, 2, 3, 3, 3, 2, 3, 2, 2, 2, 2, 2, 1, 1};
  int total = 0;
  for (int w : kWeight) total += w;
  int k = 0;
  for (int r = pick(total); r >= kWeight[k]; ++k) r -= kWeight[k];
  // Close frames end or restart a transfer, and a clock synchronisation: only outside transfers.
  if (k == kCloseFrame && tx_.window) k = kHello;
  if ((k == kKeepOpen || k == kClose) && !period_open_) k = kGet;
  // Whether a keep-open reopens a period (and reloads the image) must be certain.
  if (k == kKeepOpen && period_uncertain()) k = kHello;
  // Settling the period (before settings or a commit) lets the link's time run: not while a
  // chunk's answer is held back.
  if (answer_held_ && period_uncertain() && (k == kGet || k == kSet || k == kCommit)) k = kHello;
  // After a commit nothing opens a new period, which would hold the restart back.
  if (restart_due_ && (k == kGet || k == kSet || k == kKeepOpen || k == kClose || k == kConfigBad || k == kCommit))
    k = kHello;

  switch (k) {
    case kHello:
      request_full("hello request", 0, 9, {0x00, 0x01, 0xFF, 0xFF}, 0, 137, {0x00, 0x02, 0x00, 0x00});
      break;
    case kDescribe: {
      const std::string text = "Company=Quarrick Scientific, Inc.;Model=ORVA5;SorCtrlCodes=2 5 7 8 9 10 11 12 13 15 16 17 18 19";
      Bytes d(text.begin(), text.end());
      d.push_back(0);
      request_full("device-description request", 0, 7, {}, 0, 135, d);
      break;
    }
    case kType23:
      request_full("link-control type 23", 0, 23, {}, 0, 151, {0x00});
      break;
    case kSetVar:
      set_variable(true);
      break;
    case kSetVarBad:
      set_variable(false);
      break;
    case kLinkFrame: {
      Expect e;
      e.kind = Expect::kLink;
      e.seq = ++seq_;
      e.what = "link frame";
      e.head = {static_cast<uint8_t>(0x90 | (kLogger >> 8)), kLogger & 0xFF, kCam >> 8, kCam & 0xFF};
      expect(std::move(e));
      send({static_cast<uint8_t>(0x90 | (kCam >> 8)), kCam & 0xFF, kLogger >> 8, kLogger & 0xFF}, "link frame");
      break;
    }
    case kLinkOther:
      send({static_cast<uint8_t>(0x90 | (kOther >> 8)), kOther & 0xFF, kLogger >> 8, kLogger & 0xFF},
           "link frame to another node");
      ++seq_;
      break;
    case kBroadcastCam:
    case kBroadcastAll:
    case kBroadcastOther: {
      const uint16_t node = k == kBroadcastCam ? kCam : k == kBroadcastAll ? 0xFFF : kOther;
      send(header(0, 8, tran(), 0xFFF, node, 8),
           k == kBroadcastCam ? "broadcast to the camera" : k == kBroadcastAll ? "broadcast to all" : "broadcast to another node");
      ++seq_;
      if (node != kOther) {
        // While a transfer runs no hello request is due; around its start and end one may come.
        if (in_transfer || tx_.window) {
          broadcasts_.emplace_back(seq_, false);
        } else {
          broadcasts_.emplace_back(seq_, true);
        }
      }
      break;
    }
    case kFullOther: {
      const bool phy_too = uniform() < 0.5;
      send(header(0, 9, tran(), phy_too ? kOther : kCam, kOther), "hello request to another node");
      ++seq_;
      break;
    }
    case kGet:
    case kSet:
      settings_get_set(k == kSet);
      break;
    case kKeepOpen:
      config(19, {4}, {6}, "keep-open");
      break;
    case kClose:
      config(19, {5}, {4}, "close");
      period_open_ = false;
      break;
    case kConfigBad:
      config(static_cast<uint8_t>(15 + 4 * pick(2)), {5}, {}, "configuration with a wrong security code", {}, false);
      break;
    case kPleaseWait: {
      // Up to 255 s, but a few seconds in a transfer, whose time limit it counts against.
      const bool transfer = in_transfer || tx_.window;
      const uint8_t s = static_cast<uint8_t>(transfer || uniform() < 0.5 ? 1 + pick(5) : 1 + pick(255));
      Bytes f = header(1, 161, tran());
      f.push_back(s);
      send(f, s > 5 ? "please-wait (long)" : "please-wait");
      ++seq_;
      // The camera serves please-waits one after another: this one starts when it arrived and the
      // ones before it have ended.
      waits_end_ = std::max(waits_end_, tx_free_) + seconds(s);
      timer_floor_ = waits_end_ + seconds(2);
      for (Expect& e : expects_) e.deadline += seconds(s);
      if (tx_.resend_due != Clock::time_point{}) tx_.resend_due += seconds(s + 2);
      if (s > 5 && uniform() < 0.3) {
        // A stop while the camera waits it out.
        service(milliseconds(1000 * pick(s)));
        sigterm("during a please-wait of " + std::to_string(s) + " s");
      }
      break;
    }
    case kCommit:
      commit();
      break;
    case kStop:
      sigterm("at a random moment");
      break;
    case kClockStray: {
      Bytes f = header(1, 151, static_cast<uint8_t>(tran_ ^ 0x80));
      f.push_back(0);
      append(f, be32(12345));
      send(f, "unsolicited clock response");
      ++seq_;
      break;
    }
    case kAckStray: {
      const bool wrong_tran = uniform() < 0.5;
      Bytes f = header(1, 156, wrong_tran ? static_cast<uint8_t>(tx_.tran ^ 0x80) : tx_.tran);
      f.push_back(0);
      append(f, be32(tx_.offset + (wrong_tran ? 0 : 65536)));
      send(f, wrong_tran ? "file acknowledgement, wrong transaction" : "file acknowledgement, wrong offset");
      ++seq_;
      break;
    }
    case kCloseFrame:
      send({static_cast<uint8_t>(0xB0 | (kCam >> 8)), kCam & 0xFF, 0, 0}, "close frame");
      ++seq_;
      break;
    default:
      break;
  }
}

void Model::action() {
  const auto now = Clock::now();
  // Periods run out by themselves (40 s); a new transfer waits for none held open, nor for a
  // please-wait, whose time the model could not count against the transfer's limit.
  const bool busy = tx_.window || hello_due() || timer_floor_ > now || keep_open_until_ > now || stopping_;
  const double r = uniform();
  if (!busy && !restart_due_ && r < 0.05) {
    // A restart racing a transfer request: the commit and system_server's request at once.
    ++tally_.faults["commit racing a transfer request"];
    commit();
    start_transfer();
  } else if (!busy && r < 0.3) {
    start_transfer();
  } else {
    random_message(false);
  }
  // A random moment: at once, after a while, or after a quiet spell of the link's time.
  const double w = uniform();
  service(milliseconds(w < 0.4 ? pick(10) : w < 0.8 ? pick(200) : w < 0.95 ? pick(5000) : pick(60000)));
}

void Model::finish() {
  // An open configuration period keeps the link busy: closed first, so the last transfer and its
  // clock synchronisation can end.
  if (period_open_ && !restart_due_) {
    config(19, {5}, {4}, "close");
    period_open_ = false;
  }
  keep_open_until_ = {};
  // The last transfer runs out, every reply arrives, and a commit's restart comes.
  while (tx_.window || !expects_.empty() || restart_due_ || stopping_) service(milliseconds(500));
  // The camera still answers, and answered everything before.
  request_full("hello request (the end)", 0, 9, {0x00, 0x01, 0xFF, 0xFF}, 0, 137, {0x00, 0x02, 0x00, 0x00});
  while (!expects_.empty()) service(milliseconds(50));
  answered_up_to(seq_ + 1);
  check(broadcasts_.empty(), "a broadcast was left open");
  check_vars("at the end");
  // Every synchronisation reported done set the clock.
  const std::string log = test_support::read_file(test_support::log_path(), static_cast<std::streamoff>(log_at_start_));
  size_t informed = 0;
  for (size_t at = log.find("Inform system_server to update time"); at != std::string::npos;
       at = log.find("Inform system_server to update time", at + 1))
    ++informed;
  check(test_support::wait_until([&] {
          const std::string l = test_support::read_file(test_support::log_path(), static_cast<std::streamoff>(log_at_start_));
          size_t n = 0;
          for (size_t at = l.find("Inform system_server to update time"); at != std::string::npos;
               at = l.find("Inform system_server to update time", at + 1))
            ++n;
          informed = n;
          return n >= clock_synced_;
        }),
        std::to_string(clock_synced_) + " synchronisations reported done, the clock set " + std::to_string(informed) +
            " times");

  // The end is a SIGTERM, held to the same second.
  const pid_t pid = sornet_.pid();
  ending_ = true;
  sigterm("at the end");
  while (sornet_.running()) service(milliseconds(100));
  const std::optional<int> status = sornet_.wait(milliseconds(0));
  check(status == 0, "sornet ended with status " + std::to_string(status.value_or(-1)) + " on its SIGTERM");
  stopping_ = false;
  const std::string open = test_support::open_at_exit(pid);
  check(open.empty(), "sornet held devices at exit: " + open);
  const std::string err = test_support::read_file(sornet_err_);
  for (const char* report : {"ThreadSanitizer", "AddressSanitizer", "runtime error:", "LeakSanitizer"})
    check(err.find(report) == std::string::npos, std::string("a sanitizer report from sornet:\n") + err);
}

void Model::run() {
  const auto start = Clock::now();
  set_up();
  for (int i = 0; i < cfg_.actions; ++i) action();
  finish();
  tally_.link_ns = (Clock::now() - start).count();
}

}  // namespace

Result run(const Config& cfg) {
  Result res;
  // Programs started from here on (sornet, system_server's requests) wait on the model's clock.
  test_support::DrivenClock clock;
  if (!clock.ok()) {
    res.ok = false;
    res.failure = "seed " + std::to_string(cfg.seed) + ": cannot create the driven clock's page";
    return res;
  }
  g_clock = &clock;
  {
    Model m(cfg, res.tally);
    try {
      m.run();
    } catch (const Failure& f) {
      res.ok = false;
      res.failure = "seed " + std::to_string(cfg.seed) + ": " + f.what() + "\nthe model's last steps:\n" + m.trace();
    }
  }
  g_clock = nullptr;
  return res;
}

}  // namespace traffic
