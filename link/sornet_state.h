// The link state: everything one sornet link runs on, in one object that the frame layer, dispatch,
// the main loop, the file transfer and the transfer worker are handed. A restart builds a fresh one.
//
// The main loop owns the state; the transfer worker starts activities and reads the idle word,
// link state and transfer status. Every word both threads touch is atomic.
#pragma once

#include <pthread.h>

#include <array>
#include <atomic>
#include <cstdint>

#include "common/sysinfo.h"
#include "link/link_protocol.h"
#include "link/SN_frame.h"
#include "platform/owned.h"

inline constexpr int kSornetPorts = 3;
inline constexpr uint32_t kReadBufferSize = 4096;
inline constexpr uint32_t kRs232ReadMax = 256;
inline constexpr size_t kTransferNameSize = 256;

// Link flags word.
inline constexpr uint32_t kFlagRestartWhenIdle = 0x01;
inline constexpr uint32_t kFlagClockChanged = 0x02;
inline constexpr uint32_t kFlagConfigPeriod = 0x80;

// The request gate: whether the worker may take system_server's next transfer request. The worker
// moves it open -> busy when it takes one and busy -> open once it reported; the main loop moves it
// open -> closed when it restarts, and the worker closes it itself before asking for a restart.
// A request taken while it is closed is posted back for the next process.
inline constexpr uint32_t kGateOpen = 0;
inline constexpr uint32_t kGateBusy = 1;
inline constexpr uint32_t kGateClosed = 2;

// Dispatch results.
inline constexpr uint16_t kDispatchReply = 1;
inline constexpr uint16_t kDispatchResponse = 2;
inline constexpr uint16_t kDispatchNothing = 0xFFFF;

// The words the main loop and the worker share. The state machine's words (link_machine.h) are
// written only through sornet_machine_event, by the thread named; "main" is the main loop, "worker"
// the transfer worker. Words are written one at a time; where an order matters it is given.
struct sornet_control_t {
  // What the link does for the worker (kLink*). Worker writes it once, last, to start an activity
  // on an idle link; main writes it once, last, to end one, after the status. Both read it.
  std::atomic<uint32_t> link_state{0};
  // Nothing queued, nothing awaited, no period open. Main writes it every pass; the worker reads
  // it before it starts an activity.
  std::atomic<uint32_t> idle{1};
  // A frame is queued in the transmit ring. Main only.
  std::atomic<uint32_t> send_pending{0};
  // A request of ours is out, its answer awaited (the machine's "awaiting"). Main only.
  std::atomic<uint32_t> waiting{0};
  // Response time-outs since the last answer (the machine's "timeouts"). Main only.
  std::atomic<uint32_t> resend_count{0};
  // The transfer's step (kTxCode*). Worker writes it at a start, before link_state; main writes it
  // while the activity runs.
  std::atomic<int32_t> transfer_code{0};
  // The transfer's outcome (kTxStatus*). Worker writes it at a start (before link_state) and resets
  // it once read; main writes it at the end, before link_state; the worker reads it after it saw
  // link_state back at idle.
  std::atomic<int32_t> transfer_status{0};
  // Error answers and restarts (close frames, full answers) of the current transfer. Worker clears
  // both at a start, before link_state; main counts them while the transfer runs.
  std::atomic<uint32_t> error_count{0};
  std::atomic<uint32_t> restart_count{0};
  // The datalogger wrote the shutdown variable. Main only.
  std::atomic<uint32_t> shutdown_request{0};
  // kFlagConfigPeriod, kFlagRestartWhenIdle, kFlagClockChanged. Main writes them; the worker
  // reads the period bit before it reloads the settings.
  std::atomic<uint32_t> link_flags{0};
  // In a please-wait. Main only.
  std::atomic<uint32_t> holding{0};
  // Set by the worker when a transfer overran its time limit, after it closed the request gate:
  // the main loop, which owns the ports, restarts the process at its next pass.
  std::atomic<uint32_t> restart_request{0};
  // Set by the main thread when the daemon is asked to end (SIGTERM, SIGINT) or restarts: the
  // worker leaves its waits and returns, so that it can be joined.
  std::atomic<uint32_t> stop{0};
  // The request gate (kGate*): compare-and-swap only, by both threads.
  std::atomic<uint32_t> request_gate{kGateOpen};
  // The worker's hello word: 0 no request, 1 request started, 2 hello response seen. The worker
  // stores 1 when it takes a request and 0 once it reported; main moves it 1 -> 2 only by
  // compare-and-swap, so a late hello answer never revives a finished request.
  std::atomic<uint8_t> hello{0};
};

// Addressing the frame layer runs on; rewritten when the settings are (re)loaded, possibly by the
// worker's reload, hence atomic.
struct sornet_addressing_t {
  std::atomic<uint32_t> own_addr{0};
  std::atomic<uint32_t> dest_addr{0};
  std::atomic<uint32_t> sendto_addr{0};   // neighbour if set, else the destination
  std::atomic<uint32_t> comm_delay{0};    // seconds; the response time-out is comm delay + 3
  std::atomic<uint16_t> security_code{0};
};

// What the link asks of its peers (system_server, the settings image, the clock). The daemon uses
// the real clients; tests, the fuzz target and benchmarks swap in inert ones so a frame never
// blocks on IPC.
struct sornet_peer_ops_t {
  int (*report_activity)();
  int (*write_fram)(int offset, int length);
  int (*update_time)();
  void (*settings_reload)();
  int (*settings_save)();
  void (*settings_restore_defaults)();
  void (*sleep_ms)(unsigned ms);
};
// The real clients of system_server and a sleep on the platform's monotonic clock.
sornet_peer_ops_t sornet_daemon_peers();

// The link's two timers. The response timer runs for the request the camera awaits (a chunk, a
// clock request; a please-wait stretches it) and drives resends; the period timer runs the
// configuration period's 40 s. Apart, so that a configuration message answered while a chunk is
// awaited neither delays its resend nor is ended by it.
enum sornet_timer_id : int { kResponseTimer = 0, kPeriodTimer = 1 };
inline constexpr int kTimerCount = 2;

// The timers' clock. The daemon's are deadlines on the platform's monotonic clock, polled (a
// simulated camera's may be driven by a test); in-process tests put in one they drive by hand, so
// that time-outs take no real time.
struct sornet_timer_clock_t {
  void* ctx;
  void (*arm)(void* ctx, int timer, unsigned seconds);  // one-shot, whole seconds
  int64_t (*left_ms)(void* ctx, int timer);             // time left; 0 when run out or never armed
};

// The deadlines behind the daemon's clock (main thread only); 0 is never armed.
struct sornet_monotonic_timers_t {
  std::array<int64_t, kTimerCount> deadline_ns{};
};
sornet_timer_clock_t sornet_monotonic_clock(sornet_monotonic_timers_t& timers);

inline constexpr size_t kTransferChunk = 256;
inline constexpr size_t kRemoteNameSize = 61;  // "%.4u_" and at most 54 characters of the name

// A file opened for reading by the transfer; -1 is closed, and the owner closes it.
class sornet_file_t {
 public:
  sornet_file_t() = default;
  sornet_file_t(const sornet_file_t&) = delete;
  sornet_file_t& operator=(const sornet_file_t&) = delete;
  ~sornet_file_t() { reset(); }
  void reset(int fd = -1);
  int get() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The file handed over by the worker (path and name written only while the link is idle), and
// the state of its transfer (main thread only).
struct sornet_transfer_t {
  std::array<char, kTransferNameSize> path{};
  std::array<char, kTransferNameSize> name{};
  std::array<char, kRemoteNameSize> remote{};
  sornet_file_t file;
  uint32_t offset = 0;       // of the current chunk
  uint32_t last_offset = 0;  // of the chunk sent last, which the acknowledgement must name
  std::array<uint8_t, kTransferChunk> chunk{};
  size_t chunk_len = 0;
  bool chunk_valid = false;  // the chunk was read from the file of this transfer
  uint8_t tran_nbr = 0;      // taken when the transfer (re)started; resends keep it
  // Addresses the transfer (re)started with: every chunk and its acknowledgement use these, so a
  // settings reload in the middle of a file cannot split it between two destinations.
  uint32_t own = 0;
  uint32_t sendto = 0;
  uint32_t dest = 0;
};

struct sornet_link {
  sornet_frame_t frame;
  sornet_control_t ctl;
  sornet_addressing_t addr;
  // The port in use (com_port: 0 none, 1 RS-485, 2 RS-232, 3 Ethernet), fixed when it is opened.
  std::atomic<uint8_t> com_port{0};
  // Descriptor per com_port value; only 1 and 2 are ever opened.
  std::array<DeviceFd, kSornetPorts> port_fd;
  // Port input, and the RS-232 send's gathered frame.
  std::array<uint8_t, kReadBufferSize> read_buf{};

  sornet_monotonic_timers_t timers;
  sornet_timer_clock_t timer_clock = sornet_monotonic_clock(timers);
  std::array<bool, kTimerCount> timer_latch{};  // per timer: an expiry was already reported
  // Serial of the settings load whose link configuration the frame layer runs on.
  uint32_t config_serial = 0;

  sornet_transfer_t transfer;

  // The daemon's stop request (SIGTERM, SIGINT), as the main loop was handed it; null when none.
  // Set by the main loop after the worker has started, and read by the worker: atomic.
  std::atomic<const std::atomic<bool>*> stop_signal{nullptr};
  // The transfer worker, joined when the daemon ends.
  pthread_t worker_thread{};
  bool worker_started = false;

  // The shared records: the link client's settings copy, the system client's sysinfo and the link
  // client's sysinfo_local. Null until start-up attached them.
  sysinfo_t* sysinfo = nullptr;
  sysinfo_t* sys_sysinfo = nullptr;
  sysinfo_local_t* sysinfo_local = nullptr;
  sornet_peer_ops_t peer = sornet_daemon_peers();

  sornet_link() = default;
  sornet_link(const sornet_link&) = delete;
  sornet_link& operator=(const sornet_link&) = delete;
};

// Copies own, destination, neighbour address, comm delay and security code into the addressing.
void sornet_set_addressing(sornet_link& link, uint32_t own, uint32_t dest, uint32_t neighbour,
                           uint32_t comm_delay, uint16_t security_code);
// The daemon was asked to end (SIGTERM, SIGINT).
inline bool sornet_stopping(const sornet_link& link) {
  const std::atomic<bool>* stop = link.stop_signal.load();
  return stop != nullptr && stop->load();
}
// Reports link activity to system_server and sets sysinfo_local's link-activity byte.
void sornet_set_link_activity(sornet_link& link);
