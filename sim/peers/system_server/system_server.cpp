// system_server: the simulated camera's system daemon. Publishes sysinfo, sysinfo_local and the link
// settings copy, keeps settings in the FRAM file, answers the request, link and shutdown queues and
// drains the watchdog queue; starts picture transfers to the datalogger on request.
//
//   system_server [--ready FILE] [--fail QUEUE.CMD[=RESULT]]... [--silent QUEUE.CMD]...
//   system_server --request-transfer FILE NAME [--timeout SECONDS]
//
// QUEUE is sys, link or shutdown. A failing request is answered with RESULT (default -1), a silent
// one not at all. The same switches are read at each request from the fault switches of the
// simulated camera as "system_server.fail.link.5=0" and "system_server.silent.sys.1", so tests can
// flip them while it runs. --request-transfer talks to the running instance through the control
// pipe $ORVA_ROOT/run/system_server.ctl: it posts "sem_sornet", serves FILE (made absolute from the
// requester's folder, as sornet runs elsewhere) and NAME to link requests 5 and 6, waits for
// "sem_sornet_ack" and prints the status reported with link request 7 and its meaning. It exits 0
// when the status is 0, 3 for any other status, 1 when no status came.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/queue_records.h"
#include "camera_clock.h"
#include "common/sysinfo.h"
#include "drivers/faults.h"
#include "fram_layout.h"
#include "platform/sem_clock.h"
#include "profile.h"

namespace {

constexpr const char* kSemTransfer = "/sem_sornet";
constexpr const char* kSemTransferAck = "/sem_sornet_ack";
constexpr int kDefaultTransferTimeout = 600;

// ---- logging: lines go to the camera's log process, else to standard error ----

int g_log_qid = -1;
std::mutex g_log_lock;

__attribute__((format(printf, 2, 3))) void log_line(int level, const char* fmt, ...) {
  log_msg m{};
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(m.text, sizeof m.text, fmt, ap);
  va_end(ap);
  timeval now{};
  gettimeofday(&now, nullptr);
  m.type = 1;
  field_set_text(m.module, "system_server");
  m.tv_sec = static_cast<int32_t>(now.tv_sec);
  m.tv_usec = static_cast<int32_t>(now.tv_usec);
  m.level = level;
  std::lock_guard<std::mutex> g(g_log_lock);
  if (g_log_qid < 0 || msgsnd(g_log_qid, &m, kLogMsgBodySize, IPC_NOWAIT) != 0)
    std::fprintf(stderr, "system_server: %s", m.text);
}

// ---- state ----

struct Records {
  sysinfo_t* sysinfo = nullptr;
  sysinfo_local_t* local = nullptr;
  sysinfo_t* link = nullptr;  // the link settings copy
};
Records g_rec;

int g_fram_fd = -1;
std::mutex g_fram_lock;
std::string g_root;

std::set<std::string> g_cli_fail_plain;        // "link.5"
std::vector<std::pair<std::string, int32_t>> g_cli_fail_value;
std::set<std::string> g_cli_silent;

struct Transfer {
  std::mutex lock;
  bool active = false;
  std::string file, name;
  bool status_seen = false;
  int32_t status = 0;
};
Transfer g_tx;

std::mutex g_entries_lock;
std::vector<std::vector<uint8_t>> g_log_entries;

sem_t* g_sem_tx = SEM_FAILED;
sem_t* g_sem_ack = SEM_FAILED;

// ---- FRAM file ----

bool fram_write(size_t offset, const void* data, size_t len) {
  if (offset > sim::kFramSize || len > sim::kFramSize - offset) return false;
  std::lock_guard<std::mutex> g(g_fram_lock);
  const char* p = static_cast<const char*>(data);
  while (len > 0) {
    ssize_t n = pwrite(g_fram_fd, p, len, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    offset += static_cast<size_t>(n);
    len -= static_cast<size_t>(n);
  }
  return fdatasync(g_fram_fd) == 0;
}

bool fram_read(size_t offset, void* data, size_t len) {
  if (offset > sim::kFramSize || len > sim::kFramSize - offset) return false;
  std::lock_guard<std::mutex> g(g_fram_lock);
  ssize_t n = pread(g_fram_fd, data, len, static_cast<off_t>(offset));
  return n == static_cast<ssize_t>(len);
}

// Opens the FRAM file; a missing or short one gets the factory image.
bool fram_open() {
  std::string path = g_root + sim::kFramFile;
  g_fram_fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (g_fram_fd < 0) {
    std::fprintf(stderr, "system_server: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
  }
  struct stat st{};
  if (fstat(g_fram_fd, &st) == 0 && static_cast<size_t>(st.st_size) >= sim::kFramSize) return true;
  if (ftruncate(g_fram_fd, static_cast<off_t>(sim::kFramSize)) != 0) return false;
  uint8_t serial[2] = {static_cast<uint8_t>(sim::kDefaultSerialNumber & 0xFF),
                       static_cast<uint8_t>(sim::kDefaultSerialNumber >> 8)};
  auto defaults = std::make_unique<sysinfo_t>();
  sim::default_settings(defaults.get());
  return fram_write(sim::kFramSerialOffset, serial, sizeof serial) &&
         fram_write(sim::kFramSettingsOffset, defaults.get(), sizeof(sysinfo_t));
}

uint16_t fram_serial() {
  uint8_t b[2] = {0, 0};
  fram_read(sim::kFramSerialOffset, b, sizeof b);
  return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

// ---- shared records and queues ----

void* create_record(int key, size_t size, const char* what) {
  int id = shmget(key, size, IPC_CREAT | 0660);
  if (id < 0) {
    std::fprintf(stderr, "system_server: cannot create %s (key %d, %zu bytes): %s\n", what, key, size,
                 std::strerror(errno));
    return nullptr;
  }
  void* p = shmat(id, nullptr, 0);
  if (p == reinterpret_cast<void*>(-1)) {
    std::fprintf(stderr, "system_server: cannot attach %s: %s\n", what, std::strerror(errno));
    return nullptr;
  }
  return p;
}

int open_queue(int key) {
  int id = msgget(key, IPC_CREAT | 0666);
  if (id < 0) std::fprintf(stderr, "system_server: cannot open queue %d: %s\n", key, std::strerror(errno));
  return id;
}

// What the switches say about one request: answer normally, with a given result, or not at all.
struct Decision {
  bool silent = false;
  std::optional<int32_t> result;
};

Decision decide(const char* queue, int32_t cmd) {
  std::string key = std::string(queue) + "." + std::to_string(cmd);
  Decision d;
  if (g_cli_silent.count(key) || sim::fault_hit("system_server.silent." + key)) {
    d.silent = true;
    return d;
  }
  if (g_cli_fail_plain.count(key)) d.result = -1;
  for (auto& [k, v] : g_cli_fail_value)
    if (k == key) d.result = v;
  if (auto v = sim::fault_value("system_server.fail." + key)) {
    char* end = nullptr;
    long r = std::strtol(v->c_str(), &end, 0);
    d.result = (v->empty() || *end != '\0') ? -1 : static_cast<int32_t>(r);
  }
  return d;
}

template <typename Record>
void reply(int qid, Record& m, size_t body_size, const char* queue) {
  // Type 1 is the request type on the same queue: such a reply would come back to us.
  if (m.src < 2) {
    log_line(kLogLevelError, "%s request %d from client %u cannot be answered\n", queue, m.cmd, m.src);
    return;
  }
  m.type = m.src;
  while (msgsnd(qid, &m, body_size, 0) != 0) {
    if (errno == EINTR) continue;
    log_line(kLogLevelError, "%s reply not sent: %s\n", queue, std::strerror(errno));
    return;
  }
}

ssize_t receive_request(int qid, void* record, size_t body_size) {
  for (;;) {
    ssize_t n = msgrcv(qid, record, body_size, 1, MSG_NOERROR);
    if (n >= 0) return n;
    if (errno != EINTR) return -1;
  }
}

// ---- request queue (14073) ----

int32_t record_list(sys_record_list_msg* out) {
  // The pictures kept on the web server's folder stand for the camera's recordings.
  std::string dir = g_root + "/var/www";
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string_view n = e->d_name;
      if (n.size() > 4 && (n.substr(n.size() - 4) == ".jpg" || n.substr(n.size() - 4) == ".avi"))
        names.emplace_back(n);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  size_t count = std::min(names.size(), kRecordListMaxEntries);
  for (size_t i = 0; i < count; ++i) {
    char* entry = reinterpret_cast<char*>(out->entries + i * kRecordListEntrySize);
    std::snprintf(entry, kRecordListEntrySize, "%s", names[i].c_str());
  }
  return static_cast<int32_t>(count);
}

int32_t handle_sys(sys_msg& m) {
  sysinfo_t* s = g_rec.sysinfo;
  sysinfo_local_t* l = g_rec.local;
  switch (m.cmd) {
    case sys_cmd::write_fram: {
      size_t off = m.arg1, len = m.arg2;
      if (off > kSysinfoSize || len > kSysinfoSize - off) {
        log_line(kLogLevelError, "write FRAM outside sysinfo: offset %zu length %zu\n", off, len);
        return -1;
      }
      if (!fram_write(sim::kFramSettingsOffset + off, reinterpret_cast<const uint8_t*>(s) + off, len))
        return -1;
      log_line(kLogLevelInfo, "FRAM: %zu bytes of sysinfo at offset %zu stored\n", len, off);
      return static_cast<int32_t>(len);
    }
    case sys_cmd::store_log_entry: {
      std::lock_guard<std::mutex> g(g_entries_lock);
      g_log_entries.emplace_back(l->log_entry, l->log_entry + kLogEntrySize);
      return static_cast<int32_t>(kLogEntrySize);
    }
    case sys_cmd::read_log_entry: {
      std::lock_guard<std::mutex> g(g_entries_lock);
      if (m.arg1 >= g_log_entries.size()) return 0;
      std::memcpy(l->log_entry, g_log_entries[m.arg1].data(), kLogEntrySize);
      return static_cast<int32_t>(kLogEntrySize);
    }
    case sys_cmd::get_short_value:
      return static_cast<int32_t>(l->camera_status_a);
    case sys_cmd::read_serial_number:
      l->serial_number = fram_serial();
      return 2;
    case sys_cmd::update_sysinfo:
      return fram_write(sim::kFramSettingsOffset, s, kSysinfoSize) ? 0 : -1;
    case sys_cmd::factory_reset: {
      sim::default_settings(s);
      std::memcpy(g_rec.link, s, kSysinfoSize);
      log_line(kLogLevelMilestone, "factory reset\n");
      return fram_write(sim::kFramSettingsOffset, s, kSysinfoSize) ? 0 : -1;
    }
    case sys_cmd::continue_video_recording:
    case sys_cmd::stop_video_recording:
    case sys_cmd::set_live_video_size:
    case sys_cmd::focus_cmd17:
    case sys_cmd::focus_cmd18:
    case sys_cmd::set_focus_position:
    case sys_cmd::auto_focus:
    case sys_cmd::lens_calibration:
    case sys_cmd::sleep_now:
    case sys_cmd::reset_capture_event:
      return 0;
    default:
      log_line(kLogLevelError, "unknown request %d from client %u\n", m.cmd, m.src);
      return -1;
  }
}

void serve_requests(int qid) {
  for (;;) {
    sys_msg m{};
    if (receive_request(qid, &m, kSysMsgBodySize) < 0) {
      log_line(kLogLevelError, "request queue: %s\n", std::strerror(errno));
      return;
    }
    log_line(kLogLevelInfo, "request %d from client %u (%u, %u)\n", m.cmd, m.src, m.arg1, m.arg2);
    if (m.cmd == sys_cmd::notify22) continue;  // no reply is awaited
    Decision d = decide("sys", m.cmd);
    if (d.silent) continue;
    if (m.cmd == sys_cmd::get_record_list) {
      sys_record_list_msg r{};
      r.cmd = m.cmd;
      r.src = m.src;
      r.arg1 = m.arg1;
      r.count = d.result ? *d.result : record_list(&r);
      size_t n = r.count > 0 ? static_cast<size_t>(r.count) : 0;
      if (n > kRecordListMaxEntries) n = kRecordListMaxEntries;
      reply(qid, r, kRecordListEntriesOffset + n * kRecordListEntrySize, "sys");
      continue;
    }
    int32_t result = handle_sys(m);
    m.result = d.result ? *d.result : result;
    reply(qid, m, kSysMsgBodySize, "sys");
  }
}

// ---- watchdog queue (35363) ----

void drain_watchdog(int qid) {
  for (;;) {
    sys_msg m{};
    ssize_t n = msgrcv(qid, &m, kSysMsgBodySize, 0, MSG_NOERROR);
    if (n < 0) {
      if (errno == EINTR) continue;
      log_line(kLogLevelError, "watchdog queue: %s\n", std::strerror(errno));
      return;
    }
    log_line(kLogLevelInfo, "watchdog notice %d from client %u (%u, %u)\n", m.cmd, m.src, m.arg1, m.arg2);
  }
}

// ---- link queue (41405) ----

// Sets the camera's clock (the offset every camera process adds to the host's, never the host's
// clock itself) to the local time sornet asks for, and records it in var/clock.
int32_t set_clock(const sysinfo_t* link) {
  const int32_t* t = link->time_to_set;
  bool valid = t[0] >= 0 && t[0] <= 60 && t[1] >= 0 && t[1] <= 59 && t[2] >= 0 && t[2] <= 23 &&
               t[3] >= 1 && t[3] <= 31 && t[4] >= 0 && t[4] <= 11 && t[5] >= 70 && t[5] <= 1100;
  if (!valid) {
    log_line(kLogLevelError, "clock: invalid time %d-%d-%d %d:%d:%d\n", t[5] + 1900, t[4] + 1, t[3], t[2],
             t[1], t[0]);
    return -1;
  }
  char text[64];
  int n = std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d\n", t[5] + 1900, t[4] + 1, t[3],
                        t[2], t[1], t[0]);
  if (const char* clock = sim::camera_clock::path_from_env()) {
    struct tm tm {};
    tm.tm_sec = t[0];
    tm.tm_min = t[1];
    tm.tm_hour = t[2];
    tm.tm_mday = t[3];
    tm.tm_mon = t[4];
    tm.tm_year = t[5];
    tm.tm_isdst = -1;
    const time_t when = mktime(&tm);
    if (when == static_cast<time_t>(-1) ||
        !sim::camera_clock::set_time(clock, static_cast<int64_t>(when) * sim::camera_clock::kNsPerSec)) {
      log_line(kLogLevelError, "clock: cannot set the camera's clock in %s\n", clock);
      return -1;
    }
  }
  std::string path = g_root + "/var/clock";
  std::string tmp = path + ".new";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (f == nullptr) return -1;
  bool ok = std::fwrite(text, 1, static_cast<size_t>(n), f) == static_cast<size_t>(n);
  ok = (std::fclose(f) == 0) && ok && std::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) return -1;
  log_line(kLogLevelMilestone, "clock set to %.*s\n", n - 1, text);
  return kSornetTimeResult;
}

int32_t handle_link(sornet_msg& m) {
  sysinfo_t* link = g_rec.link;
  switch (m.cmd) {
    case sornet_cmd::restore_defaults:
      sim::default_settings(link);
      log_line(kLogLevelInfo, "link settings: defaults restored\n");
      return kSornetSettingsResult;
    case sornet_cmd::read_settings:
      if (!fram_read(sim::kFramSettingsOffset, link, kSysinfoSize)) return -1;
      return kSornetSettingsResult;
    case sornet_cmd::store_settings:
      if (!fram_write(sim::kFramSettingsOffset, link, kSysinfoSize)) return -1;
      // The stored settings are the camera's settings from now on.
      std::memcpy(g_rec.sysinfo, link, kSysinfoSize);
      log_line(kLogLevelMilestone, "link settings stored on FRAM\n");
      return kSornetSettingsResult;
    case sornet_cmd::update_time:
      return set_clock(link);
    case sornet_cmd::get_tx_file:
    case sornet_cmd::get_tx_name: {
      std::lock_guard<std::mutex> g(g_tx.lock);
      if (!g_tx.active) return -1;
      const std::string& text = m.cmd == sornet_cmd::get_tx_file ? g_tx.file : g_tx.name;
      std::snprintf(m.data, sizeof m.data, "%s", text.c_str());
      return static_cast<int32_t>(strnlen(m.data, sizeof m.data));
    }
    case sornet_cmd::set_tx_status: {
      int32_t status = 0;
      std::memcpy(&status, m.data, sizeof status);
      std::lock_guard<std::mutex> g(g_tx.lock);
      g_tx.status = status;
      g_tx.status_seen = true;
      log_line(kLogLevelMilestone, "transfer status %d\n", status);
      return 0;
    }
    case sornet_cmd::report_activity:
      return 0;
    default:
      log_line(kLogLevelError, "unknown link request %d from client %u\n", m.cmd, m.src);
      return -1;
  }
}

void serve_link(int qid) {
  for (;;) {
    sornet_msg m{};
    if (receive_request(qid, &m, kSornetMsgBodySize) < 0) {
      log_line(kLogLevelError, "link queue: %s\n", std::strerror(errno));
      return;
    }
    if (m.cmd != sornet_cmd::report_activity)
      log_line(kLogLevelInfo, "link request %d from client %u\n", m.cmd, m.src);
    Decision d = decide("link", m.cmd);
    if (d.silent) continue;
    std::memset(m.data + 4, 0, sizeof m.data - 4);
    int32_t result = handle_link(m);
    m.result = d.result ? *d.result : result;
    reply(qid, m, kSornetMsgBodySize, "link");
  }
}

// ---- shutdown queue (41406) ----

void serve_shutdown(int qid) {
  for (;;) {
    sys_msg m{};
    if (receive_request(qid, &m, kSysMsgBodySize) < 0) {
      log_line(kLogLevelError, "shutdown queue: %s\n", std::strerror(errno));
      return;
    }
    static constexpr const char* kWhat[] = {"stop all captures", "resume all captures", "shut down",
                                            "reboot"};
    bool known = m.cmd >= shutdown_cmd::stop_captures && m.cmd <= shutdown_cmd::reboot;
    log_line(known ? kLogLevelMilestone : kLogLevelError, "%s requested by client %u\n",
             known ? kWhat[m.cmd - shutdown_cmd::stop_captures] : "unknown shutdown request", m.src);
    Decision d = decide("shutdown", m.cmd);
    if (d.silent) continue;
    m.result = d.result ? *d.result : (known ? 0 : -1);
    reply(qid, m, kSysMsgBodySize, "shutdown");
  }
}

// ---- control pipe: transfer requests ----

std::string control_path() { return g_root + "/run/system_server.ctl"; }

void answer_control(const std::string& reply_path, const std::string& text) {
  int fd = open(reply_path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  (void)!write(fd, text.data(), text.size());
  close(fd);
}

std::vector<std::string> split_tabs(std::string_view line) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    out.emplace_back(line.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start));
    if (tab == std::string_view::npos) return out;
    start = tab + 1;
  }
}

void run_transfer(const std::vector<std::string>& f) {
  // transfer <reply fifo> <file> <name> <timeout seconds>
  const std::string& reply_path = f[1];
  std::string run_dir = g_root + "/run/";
  if (reply_path.compare(0, run_dir.size(), run_dir) != 0 || reply_path.find("/..") != std::string::npos)
    return;
  if (f[2].empty() || f[2].size() >= kSornetTextMax || f[3].empty() || f[3].size() >= kSornetTextMax) {
    answer_control(reply_path, "error file and name must be 1 to 127 characters\n");
    return;
  }
  int timeout = std::atoi(f[4].c_str());
  if (timeout <= 0) timeout = kDefaultTransferTimeout;
  {
    std::lock_guard<std::mutex> g(g_tx.lock);
    g_tx.active = true;
    g_tx.file = f[2];
    g_tx.name = f[3];
    g_tx.status_seen = false;
  }
  while (sem_trywait(g_sem_ack) == 0) {
  }
  log_line(kLogLevelMilestone, "transfer of %s as %s requested\n", f[2].c_str(), f[3].c_str());
  sem_post(g_sem_tx);
  // On the monotonic clock: the synchronisation that ends a transfer steps the camera's clock during
  // this wait, and a step forward ended it before sornet's status came, a step back stretched it.
  const timespec deadline = platform_monotonic_after(int64_t{timeout} * 1000);
  int rc;
  while ((rc = platform_sem_clockwait(g_sem_ack, &deadline)) != 0 && errno == EINTR) {
  }
  std::string answer;
  {
    std::lock_guard<std::mutex> g(g_tx.lock);
    g_tx.active = false;
    if (rc != 0)
      answer = "error no acknowledgement within " + std::to_string(timeout) + " s\n";
    else if (!g_tx.status_seen)
      answer = "error acknowledged without a status\n";
    else
      answer = "status " + std::to_string(g_tx.status) + "\n";
  }
  if (rc != 0) {
    // Take back the post nobody took, so that a later transfer does not start this one again.
    sem_trywait(g_sem_tx);
    log_line(kLogLevelError, "transfer of %s: no acknowledgement\n", f[2].c_str());
  }
  answer_control(reply_path, answer);
}

void serve_control(int fd) {
  std::string pending;
  char buf[1024];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    pending.append(buf, static_cast<size_t>(n));
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      std::vector<std::string> f = split_tabs(line);
      if (f.size() == 5 && f[0] == "transfer") run_transfer(f);
      else log_line(kLogLevelError, "control: unknown command\n");
    }
    if (pending.size() > 4096) pending.clear();
  }
}

// ---- client side of --request-transfer ----

// What a transfer status reported by sornet means.
const char* status_meaning(long status) {
  switch (status) {
    case -1: return "the request could not be taken up: semaphore wait failed, or no path or name";
    case 0: return "the file was transferred";
    case 1: return "the link was not idle for 2 minutes before the transfer";
    case 3: return "the file does not exist";
    case 4: return "the file information could not be handed to the link within 2 minutes";
    case 5: return "the transfer failed, or did not complete within its time limit";
    case 6: return "the clock synchronisation after the transfer did not finish within 2 minutes";
    case 9: return "the datalogger is full";
    default: return "not a status sornet reports";
  }
}

int request_transfer(std::string file, const std::string& name, int timeout) {
  if (!file.empty() && file[0] != '/') {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) != nullptr) file = std::string(cwd) + "/" + file;
  }
  for (const std::string* s : {static_cast<const std::string*>(&file), &name})
    if (s->empty() || s->size() >= kSornetTextMax || s->find_first_of("\t\n") != std::string::npos) {
      std::fprintf(stderr, "system_server: file (made absolute) and name must be 1 to 127 characters, without tabs or newlines\n");
      return 2;
    }
  std::string reply_path = g_root + "/run/transfer." + std::to_string(getpid()) + ".reply";
  unlink(reply_path.c_str());
  if (mkfifo(reply_path.c_str(), 0600) != 0) {
    std::fprintf(stderr, "system_server: cannot create %s: %s\n", reply_path.c_str(), std::strerror(errno));
    return 1;
  }
  int rfd = open(reply_path.c_str(), O_RDWR | O_CLOEXEC);
  int cfd = open(control_path().c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (rfd < 0 || cfd < 0) {
    std::fprintf(stderr, "system_server: no running system_server in %s\n", g_root.c_str());
    unlink(reply_path.c_str());
    return 1;
  }
  std::string line = "transfer\t" + reply_path + "\t" + file + "\t" + name + "\t" + std::to_string(timeout) + "\n";
  bool sent = write(cfd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  close(cfd);
  std::string answer;
  if (sent) {
    pollfd p{rfd, POLLIN, 0};
    // The server answers within its own time limit; a little more covers its bookkeeping.
    while (answer.find('\n') == std::string::npos) {
      int r = poll(&p, 1, (timeout + 5) * 1000);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      char buf[256];
      ssize_t n = read(rfd, buf, sizeof buf);
      if (n <= 0) break;
      answer.append(buf, static_cast<size_t>(n));
    }
  }
  close(rfd);
  unlink(reply_path.c_str());
  if (answer.compare(0, 7, "status ") == 0) {
    const long status = std::strtol(answer.c_str() + 7, nullptr, 10);
    std::printf("transfer status: %ld (%s)\n", status, status_meaning(status));
    return status == 0 ? 0 : 3;
  }
  std::fprintf(stderr, "system_server: transfer failed: %s\n",
               answer.empty() ? "no answer" : answer.substr(answer.compare(0, 6, "error ") == 0 ? 6 : 0).c_str());
  return 1;
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: system_server [--ready FILE] [--fail QUEUE.CMD[=RESULT]]... [--silent QUEUE.CMD]...\n"
               "       system_server --request-transfer FILE NAME [--timeout SECONDS]\n");
  std::exit(2);
}

bool valid_switch(std::string_view s) {
  size_t dot = s.find('.');
  if (dot == std::string_view::npos) return false;
  std::string_view q = s.substr(0, dot), c = s.substr(dot + 1);
  return (q == "sys" || q == "link" || q == "shutdown") && !c.empty() &&
         c.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

int main(int argc, char** argv) {
  std::string ready, tx_file, tx_name;
  bool tx = false;
  int tx_timeout = kDefaultTransferTimeout;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--ready" && i + 1 < argc) {
      ready = argv[++i];
    } else if (a == "--fail" && i + 1 < argc) {
      std::string s = argv[++i];
      size_t eq = s.find('=');
      if (!valid_switch(s.substr(0, eq))) usage();
      if (eq == std::string::npos) g_cli_fail_plain.insert(s);
      else g_cli_fail_value.emplace_back(s.substr(0, eq), static_cast<int32_t>(std::strtol(s.c_str() + eq + 1, nullptr, 0)));
    } else if (a == "--silent" && i + 1 < argc) {
      if (!valid_switch(argv[++i])) usage();
      g_cli_silent.insert(argv[i]);
    } else if (a == "--request-transfer" && i + 2 < argc) {
      tx = true;
      tx_file = argv[++i];
      tx_name = argv[++i];
    } else if (a == "--timeout" && i + 1 < argc) {
      tx_timeout = std::atoi(argv[++i]);
      if (tx_timeout <= 0) usage();
    } else {
      usage();
    }
  }
  const char* root = std::getenv("ORVA_ROOT");
  if (root == nullptr || *root == '\0') {
    std::fprintf(stderr, "system_server: ORVA_ROOT is not set (run it inside sim/orva-sim)\n");
    return 1;
  }
  g_root = root;
  if (tx) return request_transfer(tx_file, tx_name, tx_timeout);

  // Signals are taken by the main thread alone, so queue threads never see EINTR from them.
  sigset_t stop_set;
  sigemptyset(&stop_set);
  sigaddset(&stop_set, SIGTERM);
  sigaddset(&stop_set, SIGINT);
  sigaddset(&stop_set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  g_log_qid = msgget(kLoggerKey, IPC_CREAT | 0666);
  if (!fram_open()) return 1;
  g_rec.sysinfo = static_cast<sysinfo_t*>(create_record(kSysinfoKey, kSysinfoSize, "sysinfo"));
  g_rec.local = static_cast<sysinfo_local_t*>(create_record(kSysinfoLocalKey, kSysinfoLocalSize, "sysinfo_local"));
  g_rec.link = static_cast<sysinfo_t*>(create_record(kLinkSettingsKey, kSysinfoSize, "link settings copy"));
  if (!g_rec.sysinfo || !g_rec.local || !g_rec.link) return 1;
  if (!fram_read(sim::kFramSettingsOffset, g_rec.sysinfo, kSysinfoSize)) {
    std::fprintf(stderr, "system_server: cannot read the settings from FRAM\n");
    return 1;
  }
  std::memcpy(g_rec.link, g_rec.sysinfo, kSysinfoSize);
  sim::default_local(g_rec.local, fram_serial());

  int req_q = open_queue(kSysMsgKey), wdt_q = open_queue(kWatchdogKey);
  int link_q = open_queue(kSornetMsgKey), shut_q = open_queue(kShutdownMsgKey);
  if (req_q < 0 || wdt_q < 0 || link_q < 0 || shut_q < 0) return 1;

  mode_t old_mask = umask(0);
  g_sem_tx = sem_open(kSemTransfer, O_CREAT, 0666, 0);
  g_sem_ack = sem_open(kSemTransferAck, O_CREAT, 0666, 0);
  umask(old_mask);
  if (g_sem_tx == SEM_FAILED || g_sem_ack == SEM_FAILED) {
    std::fprintf(stderr, "system_server: cannot open the transfer semaphores: %s\n", std::strerror(errno));
    return 1;
  }

  std::string ctl = control_path();
  unlink(ctl.c_str());
  int ctl_fd = -1;
  if (mkfifo(ctl.c_str(), 0600) == 0) ctl_fd = open(ctl.c_str(), O_RDWR | O_CLOEXEC);
  if (ctl_fd < 0) {
    std::fprintf(stderr, "system_server: cannot open the control pipe %s: %s\n", ctl.c_str(), std::strerror(errno));
    return 1;
  }

  std::thread(serve_requests, req_q).detach();
  std::thread(drain_watchdog, wdt_q).detach();
  std::thread(serve_link, link_q).detach();
  std::thread(serve_shutdown, shut_q).detach();
  std::thread(serve_control, ctl_fd).detach();

  log_line(kLogLevelMilestone, "started: serial number %u, settings from FRAM\n", g_rec.local->serial_number);
  if (!ready.empty()) {
    int fd = open(ready.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      (void)!write(fd, "ready\n", 6);
      close(fd);
    }
  }

  int sig = 0;
  sigwait(&stop_set, &sig);
  log_line(kLogLevelMilestone, "stopping on signal %d\n", sig);
  unlink(ctl.c_str());
  // Queue threads are blocked in the kernel; nothing of theirs needs flushing (FRAM writes are synced).
  _exit(0);
}
