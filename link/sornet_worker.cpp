// The transfer worker: takes system_server's transfer requests ("sem_sornet"), runs each through the
// link and reports exactly one status for it ("sem_sornet_ack"); the link log file; the idle wait.
#include "link/sornet_worker.h"

#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/logger.h"
#include "common/sornet_msg_drv.h"
#include "link/External_Calls.h"
#include "link/SN_transfer.h"
#include "link/SORNET_Buffer.h"
#include "link/link_machine.h"
#include "link/sornet_state.h"
#include "platform/clock.h"
#include "platform/paths.h"

namespace {
constexpr const char* kModule = "External_Calls";
constexpr int kLinkWaitSeconds = 120;
sem_t* g_sem = SEM_FAILED;
sem_t* g_sem_ack = SEM_FAILED;

sem_t* open_one(const char* name, const char* label) {
  sem_t* s = sem_open(name, O_CREAT | O_EXCL, 0660, 0);
  if (s != SEM_FAILED) return s;
  LOG_LINE(kModule, kLogLevelInfo, "%s create failed (%s)\n", label, std::strerror(errno));
  s = sem_open(name, 0);
  if (s == SEM_FAILED) LOG_LINE(kModule, kLogLevelError, "%s open failed (%s)\n", label, std::strerror(errno));
  return s;
}

// The 2-minute waits for the link. A test may shorten them with ORVA_TEST_LINK_WAIT_S (seconds,
// below 120); nothing on the camera sets it.
int link_wait_seconds() {
  static const int seconds = [] {
    const char* s = std::getenv("ORVA_TEST_LINK_WAIT_S");
    const int v = s != nullptr ? std::atoi(s) : 0;
    return v > 0 && v < kLinkWaitSeconds ? v : kLinkWaitSeconds;
  }();
  return seconds;
}

// The 2 minutes every transfer's time limit starts from; ORVA_TEST_TRANSFER_BASE_S (seconds, below
// 120) shortens it so that a test can overrun a limit. Nothing on the camera sets it.
unsigned limit_base_seconds() {
  static const unsigned seconds = [] {
    const char* s = std::getenv("ORVA_TEST_TRANSFER_BASE_S");
    const int v = s != nullptr ? std::atoi(s) : 0;
    return static_cast<unsigned>(v > 0 && v < kLinkWaitSeconds ? v : kLinkWaitSeconds);
  }();
  return seconds;
}

// A text for both the log and the link log file, formatted once.
#define TELL(...) tell(__LINE__, __VA_ARGS__)
__attribute__((format(printf, 2, 3))) void tell(int line, const char* fmt, ...) {
  char text[kLogTextMax + 1];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  logger_printf(kModule, line, kLogLevelInfo, "%s\n", text);
  sornet_log_line(text);
}

// Factor of the time limit per KiB by baud-rate code (115200, 57600, 38400, 19200, 9600 baud).
unsigned limit_factor(unsigned baud_code) {
  static constexpr unsigned kFactor[] = {1, 2, 3, 4, 8};
  return baud_code < 5 ? kFactor[baud_code] : 1;
}

// The link log file starts afresh with the link settings of this request.
void reset_link_log(unsigned& baud_code) {
  std::remove(platform_path(kLinkLogFile).c_str());
  const link_config_t cfg = settings_link_config();
  char text[128];
  auto line = [&](const char* fmt, auto value) {
    std::snprintf(text, sizeof text, fmt, value);
    sornet_log_line(text);
  };
  line("SN_sornetport = %d", static_cast<int>(cfg.port));
  line("SN_sornetaddr = %ud", static_cast<unsigned>(cfg.own_addr));
  line("SN_sornetdestaddr = %ud", static_cast<unsigned>(cfg.dest_addr));
  line("SN_sornetneighbouraddr = %ud", static_cast<unsigned>(cfg.neighbour_addr));
  line("SN_commdelay = %ud", static_cast<unsigned>(cfg.comm_delay));
  switch (cfg.port) {
    case kPortNone: sornet_log_line("SN_sornetport is set to NONE"); break;
    case kPortRs485:
      line("SN_rs485baudrate = %d", static_cast<int>(cfg.rs485_baud));
      baud_code = cfg.rs485_baud;
      break;
    case kPortRs232:
      line("SN_rs232baudrate = %d", static_cast<int>(cfg.rs232_baud));
      baud_code = cfg.rs232_baud;
      break;
    case kPortEthernet: sornet_log_line("SN_sornetport is set to Ethernet"); break;
    default: break;
  }
}

// handle_request's result when it has reported the status itself.
constexpr int kReported = INT_MIN;

// One request, from the names to the outcome; returns the status to report. When the transfer
// overruns its time limit it reports, has the main loop restart the process and returns kReported.
int handle_request(sornet_link& link, unsigned& baud_code) {
  sornet_control_t& c = link.ctl;
  sornet_machine_event(link, link_event::kRequestTaken);
  reset_link_log(baud_code);

  char path[kSornetTextMax] = {};
  char name[kSornetTextMax] = {};
  if (sornet_get_tx_file(path) != 0 || sornet_get_tx_name(name) != 0) {
    LOG_LINE(kModule, kLogLevelInfo, "SORNET: sornet_get_tx_file(): failed to get file name from system_server\n");
    return -1;
  }
  TELL("SORNET: Transfering file %s as %s", path, name);
  const int wait = link_wait_seconds();
  if (!sornet_wait_idle(link, wait)) {
    TELL("SORNET: Sornet not idle for last 2 minutes");
    return 1;
  }
  {
    // Never over an image that a configuration period is editing: its changes would be lost, and
    // a commit would store the old settings. Set-settings writes under the same lock, after it
    // opened the period.
    std::lock_guard lock(settings_mutex());
    if ((c.link_flags.load() & kFlagConfigPeriod) == 0) link.peer.settings_reload();
  }
  struct stat st {};
  if (stat(path, &st) != 0) {
    std::perror("SORNET: stat():");
    return 3;
  }
  const unsigned limit = static_cast<unsigned>(st.st_size / 1024) * limit_factor(baud_code) + limit_base_seconds();
  TELL("Sending file information");
  sornet_set_transfer_file(link, path, name);
  if (!sornet_wait_idle(link, wait)) {
    TELL(c.hello.load() == 1 ? "SORNET: Transfer failed, hello response not received"
                             : "SORNET: Transfer failed, file information not transferred");
    return 4;
  }
  TELL("SORNET: Initiate file transfer");
  sornet_start_activity(link, 1);
  // The transfer's end, not the link's idleness: a configuration period may stay open past it.
  if (!sornet_wait_activity_end(link, static_cast<int>(limit))) {
    // The daemon ending meanwhile: the transfer failed, and the stop, not a restart, ends it.
    if (c.stop.load()) return 5;
    TELL("SORNET: Transfer failed - File transfer didn't complete within %ud seconds", limit);
    sornet_report_status(5);
    sornet_request_restart(link);
    return kReported;
  }
  const int32_t status = c.transfer_status.load();
  if (status != kTxStatusDone) {
    TELL("SORNET: File Transfer Failed Error %i", static_cast<int>(status));
    if (c.hello.load() == 1) sornet_log_line("Is the communication cable wired correctly?");
    c.transfer_status.store(kTxStatusNone);
    if (status == kTxStatusLoggerFull) {
      sornet_log_line("Remote logger is full");
      return 9;
    }
    return 5;
  }
  c.transfer_status.store(kTxStatusNone);
  TELL("SORNET: File transfered successfully");
  if (link.sysinfo != nullptr && link.sysinfo->clock_sync_after_transfer == 1) {
    sornet_start_activity(link, static_cast<int>(kLinkClockSync));
    const bool idle = sornet_wait_activity_end(link, wait);
    // Six unanswered clock requests also leave the link idle, with status 3: not a success.
    const bool failed = c.transfer_status.exchange(kTxStatusNone) == kTxStatusFailed;
    if (!idle || failed) {
      TELL("SORNET: Sornet sync failed within 2 minutes");
      return 6;
    }
  }
  return 0;
}

void* worker_main(void* arg) {
  sornet_link& link = *static_cast<sornet_link*>(arg);
  sornet_worker(link);
  return nullptr;
}
}  // namespace

int sornet_open_semaphores() {
  g_sem = open_one(kSemSornet, "sornet_mutex");
  g_sem_ack = open_one(kSemSornetAck, "sornet_mutex_ack");
  return g_sem == SEM_FAILED || g_sem_ack == SEM_FAILED ? -1 : 0;
}

void sornet_log_line(const char* text) {
  FILE* f = std::fopen(platform_path(kLinkLogFile).c_str(), "a");
  if (f == nullptr) return;
  std::fprintf(f, "%s\n", text);
  std::fclose(f);
}

int sornet_wait_idle(const sornet_link& link, int seconds) {
  const int64_t until = platform_monotonic_ns() + int64_t{seconds} * 1000000000;
  for (;;) {
    if (link.ctl.link_state.load() == kLinkIdle && link.ctl.idle.load() == 1) return 1;
    if (link.ctl.stop.load() || platform_monotonic_ns() >= until) return 0;
    platform_sleep_ms(500);
  }
}

int sornet_wait_activity_end(const sornet_link& link, int seconds) {
  const int64_t until = platform_monotonic_ns() + int64_t{seconds} * 1000000000;
  for (;;) {
    if (link.ctl.link_state.load() == kLinkIdle) return 1;
    if (link.ctl.stop.load() || platform_monotonic_ns() >= until) return 0;
    platform_sleep_ms(500);
  }
}

void sornet_report_status(int value) {
  LOG_LINE(kModule, kLogLevelInfo, "file_tx_status = %d\n", value);
  if (sornet_set_tx_status(value) != 0) {
    LOG_LINE(kModule, kLogLevelInfo, "sornet_set_tx_status(): failed to communicate to system_server\n");
  }
  if (g_sem_ack == SEM_FAILED || sem_post(g_sem_ack) != 0) std::perror("SORNET_MUTEX_ACK:sem_post:");
}

void sornet_worker(sornet_link& link) {
  LOG_LINE(kModule, kLogLevelInfo, "SORNET: File transfer thread started\n");
  struct sched_param sp {};
  sp.sched_priority = 6;
  pthread_setschedparam(pthread_self(), SCHED_RR, &sp);
  if (g_sem == SEM_FAILED) {
    // No request can ever arrive; waiting on a semaphore that is not there would crash.
    LOG_LINE(kModule, kLogLevelError, "SORNET: no transfer semaphore, file transfers are off\n");
    return;
  }
  unsigned baud_code = 0;
  while (!link.ctl.stop.load()) {
    sornet_machine_event(link, link_event::kReported);
    // Timed, so that a stop is seen within a fraction of a second; a time-out is simply repeated.
    if (platform_sem_wait(g_sem, 200) != 0) {
      if (errno == EINTR || errno == ETIMEDOUT) continue;
      std::perror("SORNET: sem_wait(): ");
      sornet_report_status(-1);
      continue;
    }
    uint32_t open = kGateOpen;
    if (!link.ctl.request_gate.compare_exchange_strong(open, kGateBusy)) {
      // The main loop is restarting: the request is the next process's to take.
      if (sem_post(g_sem) != 0) std::perror("SORNET: sem_post(): ");
      break;
    }
    const int status = handle_request(link, baud_code);
    if (status != kReported) sornet_report_status(status);
    uint32_t busy = kGateBusy;
    link.ctl.request_gate.compare_exchange_strong(busy, kGateOpen);
  }
  link.ctl.hello.store(0);
}

int sornet_start_worker(sornet_link& link) {
  // The stop signals reach the main thread only (the worker inherits them blocked): there they cut
  // its wait short, a please-wait's sleep among them, so that the stop is seen at once.
  sigset_t stop_signals, old;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, &old);
  const int r = pthread_create(&link.worker_thread, nullptr, worker_main, &link);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (r != 0) return -1;
  link.worker_started = true;
  return 0;
}

void sornet_stop_worker(sornet_link& link) {
  link.ctl.stop.store(1);
  if (!link.worker_started) return;
  // Polled on the monotonic clock, on which the worker's own waits end.
  while (pthread_tryjoin_np(link.worker_thread, nullptr) == EBUSY) platform_sleep_ms(10);
  link.worker_started = false;
}
