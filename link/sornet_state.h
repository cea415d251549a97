// The link's control words and the configuration the frame layer runs on.
//
// The main loop owns these words; the transfer worker starts activities and reads the idle word,
// link state and transfer status. Every word both threads touch is atomic.
#pragma once

#include <atomic>
#include <cstdint>

#include "common/sysinfo.h"

inline constexpr int kSornetPorts = 3;

// Link state word.
inline constexpr uint32_t kLinkIdle = 0;
inline constexpr uint32_t kLinkFileTransfer = 32;
inline constexpr uint32_t kLinkClockSync = 53;

// Link flags word.
inline constexpr uint32_t kFlagRestartWhenIdle = 0x01;
inline constexpr uint32_t kFlagClockChanged = 0x02;
inline constexpr uint32_t kFlagConfigPeriod = 0x80;

// Transfer status word.
inline constexpr int32_t kTxStatusNone = 0;
inline constexpr int32_t kTxStatusRunning = 1;
inline constexpr int32_t kTxStatusDone = 2;
inline constexpr int32_t kTxStatusFailed = 3;
inline constexpr int32_t kTxStatusLoggerFull = 4;

// Transfer codes (the file-transfer step word).
inline constexpr int32_t kTxCodeStart = 33;
inline constexpr int32_t kTxCodeChunkSent = 34;
inline constexpr int32_t kTxCodeResend = 35;
inline constexpr int32_t kTxCodeLastSent = 36;
inline constexpr int32_t kTxCodeDone = 37;
inline constexpr int32_t kTxCodeClose = 38;
inline constexpr int32_t kTxCodeError = 39;
inline constexpr int32_t kTxCodeFull = 40;

// Dispatch results.
inline constexpr uint16_t kDispatchReply = 1;
inline constexpr uint16_t kDispatchResponse = 2;
inline constexpr uint16_t kDispatchNothing = 0xFFFF;

struct sornet_control_t {
  std::atomic<uint32_t> link_state{0};
  std::atomic<uint32_t> idle{1};
  std::atomic<uint32_t> send_pending{0};
  std::atomic<uint32_t> waiting{0};
  std::atomic<uint32_t> resend{0};
  std::atomic<uint32_t> resend_count{0};
  std::atomic<int32_t> transfer_code{0};
  std::atomic<int32_t> transfer_status{0};
  // Error answers and restarts (close frames, full answers) of the current transfer; cleared by
  // the worker's start of a transfer.
  std::atomic<uint32_t> error_count{0};
  std::atomic<uint32_t> restart_count{0};
  std::atomic<uint32_t> shutdown_request{0};
  std::atomic<uint32_t> link_flags{0};
  // The worker's hello word: 0 no request, 1 request started, 2 hello response seen.
  std::atomic<uint8_t> hello{0};
};
extern sornet_control_t sn_ctl;

// Addressing the frame layer runs on; rewritten when the settings are (re)loaded, possibly by the
// worker's reload, hence atomic.
struct sornet_addressing_t {
  std::atomic<uint32_t> own_addr{0};
  std::atomic<uint32_t> dest_addr{0};
  std::atomic<uint32_t> sendto_addr{0};   // neighbour if set, else the destination
  std::atomic<uint32_t> comm_delay{0};    // seconds; the response time-out is comm delay + 3
  std::atomic<uint16_t> security_code{0};
};
extern sornet_addressing_t sn_addr;

// The port in use (com_port: 0 none, 1 RS-485, 2 RS-232, 3 Ethernet), fixed when it is opened.
extern std::atomic<uint8_t> sn_com_port;

// The shared records: the link client's settings copy, the system client's sysinfo and the link
// client's sysinfo_local. Null until start-up attached them.
extern sysinfo_t* sn_sysinfo;
extern sysinfo_t* sn_sys_sysinfo;
extern sysinfo_local_t* sn_sysinfo_local;

// What the link asks of its peers (system_server, the settings image, the clock). The daemon uses
// the real clients; the fuzz target and benchmarks swap in inert ones so a frame never blocks on IPC.
struct sornet_peer_ops_t {
  int (*report_activity)();
  int (*write_fram)(int offset, int length);
  int (*update_time)();
  void (*settings_reload)();
  void (*sleep_seconds)(unsigned seconds);
};
extern sornet_peer_ops_t sn_peer;

// Puts every control word, ring, header and counter back to its start value (tests, fuzzing).
void sornet_reset_state();
// Copies own, destination, neighbour address, comm delay and security code into sn_addr.
void sornet_set_addressing(uint32_t own, uint32_t dest, uint32_t neighbour, uint32_t comm_delay,
                           uint16_t security_code);
