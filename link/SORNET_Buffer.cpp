// sornet's main thread: the serial port, the transmit path, the polled response timer, resends
// after time-outs, the idle test, and the restart and shutdown sequences.
#include "link/SORNET_Buffer.h"

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>

#include "common/logger.h"
#include "common/shutdown_msg_drv.h"
#include "link/External_Calls.h"
#include "link/SN_frame.h"
#include "link/SN_process.h"
#include "link/SN_transfer.h"
#include "link/link_machine.h"
#include "link/sornet_state.h"
#include "link/sornet_worker.h"
#include "platform/clock.h"
#include "platform/device.h"
#include "platform/rs485.h"

namespace {

constexpr const char* kModule = "SORNET_Buffer";

speed_t speed_of(unsigned code) {
  switch (sornet_baud(code)) {
    case 57600: return B57600;
    case 38400: return B38400;
    case 19200: return B19200;
    case 9600: return B9600;
    default: return B115200;
  }
}

// Raw mode at the line speed of a baud-rate code; receiver on, modem lines ignored.
void configure_tty(int fd, unsigned code) {
  struct termios tio {};
  if (tcgetattr(fd, &tio) != 0) return;
  cfmakeraw(&tio);
  cfsetispeed(&tio, speed_of(code));
  cfsetospeed(&tio, speed_of(code));
  tio.c_cflag |= CREAD | CLOCAL;
  tcsetattr(fd, TCSANOW, &tio);
}

// The descriptor of the opened port, or -1.
int open_tty(sornet_link& link, int port, const char* path) {
  DeviceFd& fd = link.port_fd[port];
  if (fd.open(path, O_RDWR | O_NOCTTY | O_NONBLOCK) != 0) {
    std::perror("open():");
    LOG_LINE(kModule, kLogLevelInfo, "Sornet failed to open COMM fdSN[com_port] = %d\n", fd.get());
  }
  return fd.get();
}

// The open descriptor of a serial port (1 RS-485, 2 RS-232), else -1.
int serial_fd(const sornet_link& link, int port) {
  return (port == 1 || port == 2) ? link.port_fd[port].get() : -1;
}

// Waits for the system to go down; returns only when the daemon is stopped meanwhile.
void shutdown_sequence(const sornet_link& link) {
  LOG_LINE(kModule, kLogLevelInfo, "Starting shutdown process\n");
  shutdown_msg_init(kShutdownMsgKey, 6);
  shutdown_system();
  shutdown_msg_exit();
  while (!sornet_stopping(link)) platform_sleep_ms(10000);
}

// Reads what the port has; the count, 0 when nothing came.
ssize_t port_input(sornet_link& link, int port) {
  const int fd = serial_fd(link, port);
  uint8_t* const buf = link.read_buf.data();
  ssize_t n = 0;
  if (port == 2 && fd >= 0) {
    int r = platform_poll(fd, POLLIN, 100);
    if (r < 0 && errno != EINTR) {
      LOG_LINE(kModule, kLogLevelInfo, "SORNET: Error %i %i on select\n", r, errno);
    } else if (r > 0) {
      n = dev_read(fd, buf, kRs232ReadMax);
      if (n < 0) {
        int e = errno;
        LOG_LINE(kModule, kLogLevelInfo, "Error %i:%i reading from port %s\n", static_cast<int>(n), e, std::strerror(e));
        n = 0;
      }
    }
  } else if (port == 1 && fd >= 0) {
    int r = dev_ioctl(fd, kRs485Poll, nullptr);
    if (r < 0) {
      LOG_LINE(kModule, kLogLevelInfo, "SORNET: Error %i %i on select\n", r, errno);
    } else if (r > 0) {
      int got = dev_ioctl(fd, kRs485Read, buf);
      if (got < 0) {
        int e = errno;
        LOG_LINE(kModule, kLogLevelInfo, "Error %i:%i reading from port %s\n", got, e, std::strerror(e));
      } else {
        n = got > static_cast<int>(kReadBufferSize) ? kReadBufferSize : got;
      }
    }
  }
  if (n == 0) platform_sleep_ms(10);
  return n;
}

}  // namespace

unsigned sornet_response_timeout(const sornet_link& link) {
  // ORVA_TEST_RESPONSE_TIMEOUT_S (whole seconds, at least 2, since the timer reads as run out with
  // less than a second left) shortens it for tests that lose many frames; nothing on the camera
  // sets it.
  static const unsigned test_seconds = [] {
    const char* s = std::getenv("ORVA_TEST_RESPONSE_TIMEOUT_S");
    const int v = s != nullptr ? std::atoi(s) : 0;
    return v >= 2 ? static_cast<unsigned>(v) : 0u;
  }();
  const unsigned seconds = link.addr.comm_delay.load() + 3;
  return test_seconds > 0 && test_seconds < seconds ? test_seconds : seconds;
}

unsigned sornet_baud(unsigned code) {
  static constexpr unsigned kBaud[] = {115200, 57600, 38400, 19200, 9600};
  return code < 5 ? kBaud[code] : 115200;
}

void sornet_apply_link_config(sornet_link& link) {
  const uint32_t serial = settings_link_config_serial();
  if (serial == link.config_serial) return;
  link.config_serial = serial;
  const link_config_t cfg = settings_link_config();
  sornet_set_addressing(link, cfg.own_addr, cfg.dest_addr, cfg.neighbour_addr, cfg.comm_delay, cfg.security_code);
}

void sornet_open_port(sornet_link& link) {
  for (int p = 0; p < kSornetPorts; ++p) {
    link.frame.rx_ring[p].wr = link.frame.rx_ring[p].rd = 0;
    link.port_fd[p].close();
  }
  link.frame.tx_wr = link.frame.tx_rd = 0;
  link.ctl.idle.store(1);
  link.config_serial = settings_link_config_serial() - 1;
  sornet_apply_link_config(link);
  const link_config_t cfg = settings_link_config();
  link.ctl.link_flags.store(0);
  const uint8_t port = cfg.port;
  link.com_port.store(port);

  LOG_LINE(kModule, kLogLevelInfo, "Opening sornet port %i\n", port);
  if (port == 2) {
    LOG_LINE(kModule, kLogLevelInfo, "SORNET Port == RS232 == /dev/ttyS1\n");
    int fd = open_tty(link, 2, "/dev/ttyS1");
    if (fd < 0) return;
    configure_tty(fd, cfg.rs232_baud);
  } else if (port == 1) {
    LOG_LINE(kModule, kLogLevelInfo, "SORNET Port == RS485 == /dev/ttyS0\n");
    int fd = open_tty(link, 1, "/dev/ttyS0");
    if (fd < 0) return;
    if (cfg.rs485_baud <= 4) {
      static constexpr const char* kSpeed[] = {" 115200", " 57600", " 38400", " 19200", " 9600"};
      LOG_LINE(kModule, kLogLevelInfo, "Opening RS485 port at \n");
      LOG_LINE(kModule, kLogLevelInfo, "%s\n", kSpeed[cfg.rs485_baud]);
    }
    configure_tty(fd, cfg.rs485_baud);
    int on = 1;
    if (dev_ioctl(fd, kRs485EnableExt, &on) != 1) {
      std::perror("open():");
      LOG_LINE(kModule, kLogLevelInfo, "Sornet failed to activate driver extensions\n");
    }
  } else if (port == 3) {
    LOG_LINE(kModule, kLogLevelInfo, "SORNET Port == Ethernet\n");
  }
  link.ctl.waiting.store(0);
}

void Send_MSG(sornet_link& link, int com_port) {
  sornet_frame_t& f = link.frame;
  if (sornet_tx_queued(link) == 0) {
    link.ctl.send_pending.store(0);
    return;
  }
  sornet_set_link_activity(link);
  const int slot = (com_port >= 0 && com_port < kSornetPorts) ? com_port : 0;
  const auto& ring = f.tx_ring[slot];
  const int fd = serial_fd(link, com_port);
  if (com_port == 1) {
    if (fd >= 0) {
      uint32_t own = link.addr.own_addr.load();
      if (dev_ioctl(fd, kRs485SetAddress, &own) < 0) {
        std::perror("Send_MSG():");
        LOG_LINE(kModule, kLogLevelInfo, "Sornet unable to set destination node address\n");
      }
    }
    while (f.tx_rd != f.tx_wr) {
      if (fd >= 0) dev_write(fd, &ring[f.tx_rd], 1);
      f.tx_rd = (f.tx_rd + 1) % kRingSize;
    }
    if (fd >= 0) {
      int zero = 0;
      int r = dev_ioctl(fd, kRs485Transmit, &zero);
      if (r != 0) {
        std::perror("Send_MSG():");
        LOG_LINE(kModule, kLogLevelInfo, "Error sending sornet packet %i\n", r);
      }
    }
    link.ctl.send_pending.store(0);
  } else if (com_port == 2) {
    uint8_t* const buf = link.read_buf.data();
    size_t n = 0;
    while (f.tx_rd != f.tx_wr && n < kRingSize - 1) {
      buf[n++] = ring[f.tx_rd];
      f.tx_rd = (f.tx_rd + 1) % kRingSize;
    }
    link.ctl.send_pending.store(0);
    // The port is non-blocking: a full output queue would otherwise cut the frame short.
    size_t done = 0;
    while (fd >= 0 && done < n) {
      ssize_t w = dev_write(fd, buf + done, n - done);
      if (w > 0) {
        done += static_cast<size_t>(w);
        continue;
      }
      if (w < 0 && errno != EAGAIN && errno != EINTR) break;
      if (platform_poll(fd, POLLOUT, 100) <= 0) break;
    }
  }
}

void sornet_timer_start(sornet_link& link, unsigned seconds, sornet_timer_id timer) {
  link.timer_clock.arm(link.timer_clock.ctx, timer, seconds);
}

int sornet_timer_poll(sornet_link& link, sornet_timer_id timer) {
  bool& latch = link.timer_latch[timer];
  if (link.timer_clock.left_ms(link.timer_clock.ctx, timer) >= 1000) {
    latch = false;
    return 0;
  }
  if (!latch) {
    latch = true;
    return 1;
  }
  return 2;
}

void sornet_restart(sornet_link& link) {
  LOG_LINE(kModule, kLogLevelInfo, "Sornet restarting...\n");
  // No thread may run on while exit() runs the static destructors, and a request the worker takes
  // from here on is posted back for the next process (the gate is closed).
  link.ctl.request_gate.store(kGateClosed);
  sornet_stop_worker(link);
  for (DeviceFd& fd : link.port_fd) {
    if (fd.is_open() && fsync(fd.get()) == 0) fd.close();
  }
  std::exit(0);
}

void sornet_request_restart(sornet_link& link) {
  // Ending the process from this thread would run exit handlers and destructors, and close the
  // ports, under a main loop still at work on them. Should the daemon be stopped first, this
  // thread returns to be joined.
  link.ctl.request_gate.store(kGateClosed);
  link.ctl.restart_request.store(1);
  while (!link.ctl.stop.load()) platform_sleep_ms(100);
}

void sornet_close_ports(sornet_link& link) {
  // What is still queued goes out first, and has left before the port closes.
  if (sornet_tx_queued(link) > 0) Send_MSG(link, link.com_port.load());
  for (DeviceFd& fd : link.port_fd) {
    if (!fd.is_open()) continue;
    if (&fd == &link.port_fd[2]) tcdrain(fd.get());
    fsync(fd.get());
    fd.close();
  }
}

void sornet_log_timeout(sornet_link& link) {
  LOG_LINE(kModule, kLogLevelInfo, "Wait for response timeout\n");
  sornet_log_line("Wait for response timeout");
  const int port = link.com_port.load();
  if (port >= 0 && port < kSornetPorts) {
    // The unread bytes, in the two runs a wrapped ring holds them in.
    const sornet_ring_t& r = link.frame.rx_ring[port];
    const std::span<const uint8_t> buf{r.buf};
    if (r.rd <= r.wr) {
      sornet_log_hex(kModule, __LINE__, buf.subspan(r.rd, r.wr - r.rd));
    } else {
      sornet_log_hex(kModule, __LINE__, buf.subspan(r.rd), buf.first(r.wr));
    }
  }
}

void sornet_log_transition(const sornet_link&, const link_transition& t) {
  constexpr const char* kProcess = "SN_process";
  switch (t.log) {
    case link_log::kNone: break;
    case link_log::kCompleted: LOG_LINE(kProcess, kLogLevelInfo, "File download completed\n"); break;
    case link_log::kRestartFile: LOG_LINE(kProcess, kLogLevelInfo, "File download restart\n"); break;
    case link_log::kDownloadError: LOG_LINE(kProcess, kLogLevelInfo, "File download error\n"); break;
    case link_log::kLoggerFull: LOG_LINE(kProcess, kLogLevelError, "Remote logger full/busy\n"); break;
    case link_log::kResponseCode:
      LOG_LINE(kProcess, kLogLevelError, "File download response code %i\n", static_cast<int>(t.log_arg));
      break;
    case link_log::kSendError: LOG_LINE(kModule, kLogLevelError, "Error sending file %i\n", static_cast<int>(t.log_arg)); break;
    case link_log::kTimedOut: LOG_LINE(kModule, kLogLevelError, "File transfer timed out\n"); break;
    case link_log::kResend:
      LOG_LINE(kModule, kLogLevelInfo, "Resend file packet\n");
      LOG_LINE(kModule, kLogLevelInfo, "**Resending a Packet\n");
      break;
    case link_log::kResendPacket: LOG_LINE(kModule, kLogLevelInfo, "**Resending a Packet\n"); break;
  }
}

sornet_frame_turn sornet_frame_turn_once(sornet_link& link, int port) {
  if (port < 0 || port >= kSornetPorts) return {false, kNoFrame};
  const uint32_t before = link.frame.rx_ring[port].rd;
  int result = kNoFrame;
  if (sornet_rx_frame(link, port) == 0) {
    result = sornet_dispatch(link);
    if (result == kDispatchResponse) {
      sornet_machine_event(link, link_event::kResponse);
      sornet_set_link_activity(link);
    }
  }
  return {link.frame.rx_ring[port].rd != before, result};
}

void sornet_frame_pass(sornet_link& link, int port) {
  for (;;) {
    const sornet_frame_turn t = sornet_frame_turn_once(link, port);
    if (t.result == kDispatchReply) {
      Send_MSG(link, port);
      sornet_set_link_activity(link);
    }
    if (!t.moved) return;
  }
}

void sornet_loop_once(sornet_link& link) {
  if (link.ctl.restart_request.load()) sornet_restart(link);
  const int port = link.com_port.load();
  sornet_apply_link_config(link);

  // 1-3: input into the receive ring, then every whole frame in it.
  const ssize_t n = port_input(link, port);
  for (ssize_t k = 0; k < n; ++k) sornet_rx_feed(link, port, link.read_buf[k]);
  if (n > 0) sornet_frame_pass(link, port);

  // 4: the period timer's run-out ends a configuration period.
  if (sornet_timer_poll(link, kPeriodTimer) == 1) sornet_machine_event(link, link_event::kPeriodTimeout);

  // 5: idle test. A configuration period keeps new activities from starting, and a committed
  // change's restart from coming; a transfer already under way goes on through it.
  const bool quiet = !(link.ctl.send_pending.load() || link.ctl.waiting.load());
  const bool idle = quiet && (link.ctl.link_flags.load() & kFlagConfigPeriod) == 0;
  link.ctl.idle.store(idle ? 1 : 0);
  const uint32_t activity = link.ctl.link_state.load();

  bool sent = false;
  if (idle && activity == kLinkIdle) {
    // Between activities: the restart a commit asked for (it does not return when it restarts).
    sornet_machine_event(link, link_event::kLinkFree);
  }
  if (idle && link.ctl.shutdown_request.load()) {
    shutdown_sequence(link);
    return;
  }
  if (quiet && (idle || activity == kLinkFileTransfer) && activity != kLinkIdle) {
    // 6: the activity's next step: a chunk, the end of the transfer, or the clock request.
    sornet_machine_event(link, link_event::kLinkFree);
    sent = true;
  } else if (!quiet && link.ctl.waiting.load() && sornet_timer_poll(link) != 0) {
    // 7: the response did not come in time: a resend, or the request given up.
    sornet_machine_event(link, link_event::kResponseTimeout);
  }

  // 8.
  if (!sent && link.ctl.send_pending.load()) Send_MSG(link, port);
}

void sornet_main_loop(sornet_link& link, const std::atomic<bool>* stop) {
  link.stop_signal.store(stop);
  while (stop == nullptr || !stop->load()) sornet_loop_once(link);
  sornet_machine_event(link, link_event::kStop);
}
