// sornet's main thread: the serial port, the transmit path, the polled response timer, resends
// after time-outs, the idle test, and the restart and shutdown sequences.
#include "link/SORNET_Buffer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/select.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/logger.h"
#include "common/shutdown_msg_drv.h"
#include "link/External_Calls.h"
#include "link/SN_frame.h"
#include "link/SN_process.h"
#include "link/SN_transfer.h"
#include "link/sornet_state.h"
#include "link/sornet_worker.h"
#include "platform/device.h"
#include "platform/rs485.h"

int fdSN[3] = {0, 0, 0};

namespace {

constexpr const char* kModule = "SORNET_Buffer";
uint8_t g_read_buf[kReadBufferSize];

timer_t g_timer;
bool g_timer_created = false;
int g_timer_latch = 0;
uint32_t g_config_serial = 0;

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

int open_tty(int port, const char* path) {
  int fd = dev_open(path, O_RDWR | O_NOCTTY | O_NONBLOCK);
  fdSN[port] = fd;
  if (fd < 0) {
    std::perror("open():");
    LOG_LINE(kModule, kLogLevelInfo, "Sornet failed to open COMM fdSN[com_port] = %d\n", fd);
  }
  return fd;
}

void response_timeout(int port) {
  sn_ctl.resend.store(1);
  LOG_LINE(kModule, kLogLevelInfo, "Wait for response timeout\n");
  sornet_log_line("Wait for response timeout");
  if (port >= 0 && port < 3) {
    const sornet_ring_t& r = sn_frame.rx_ring[port];
    char text[300];
    size_t n = 0;
    text[0] = '\0';
    for (uint32_t i = r.rd; i != r.wr; i = (i + 1) % kRingSize) {
      n += static_cast<size_t>(std::snprintf(text + n, sizeof text - n, " %02x", r.buf[i]));
      if (n > 256) {
        LOG_LINE(kModule, kLogLevelInfo, "%s\n", text);
        n = 0;
        text[0] = '\0';
      }
    }
    if (n > 0) LOG_LINE(kModule, kLogLevelInfo, "%s\n", text);
  }
  if (sn_ctl.send_pending.load()) {
    sornet_tx_discard();
    sn_ctl.send_pending.store(0);
  }
}

void shutdown_sequence() {
  LOG_LINE(kModule, kLogLevelInfo, "Starting shutdown process\n");
  shutdown_msg_init(kShutdownMsgKey, 6);
  shutdown_system();
  shutdown_msg_exit();
  for (;;) sleep(10);
}

void set_link_activity() {
  sn_peer.report_activity();
  if (sn_sysinfo_local != nullptr) sn_sysinfo_local->link_activity = 1;
}

// Reads what the port has; the count, 0 when nothing came.
ssize_t port_input(int port) {
  const int fd = (port == 1 || port == 2) ? fdSN[port] : -1;
  ssize_t n = 0;
  if (port == 2 && fd > 0) {
    fd_set rd;
    FD_ZERO(&rd);
    FD_SET(fd, &rd);
    struct timeval tv {0, 100000};
    int r = select(fd + 1, &rd, nullptr, nullptr, &tv);
    if (r < 0) {
      LOG_LINE(kModule, kLogLevelInfo, "SORNET: Error %i %i on select\n", r, errno);
    } else if (r > 0) {
      n = dev_read(fd, g_read_buf, kRs232ReadMax);
      if (n < 0) {
        int e = errno;
        LOG_LINE(kModule, kLogLevelInfo, "Error %i:%i reading from port %s\n", static_cast<int>(n), e, std::strerror(e));
        n = 0;
      }
    }
  } else if (port == 1 && fd > 0) {
    int r = dev_ioctl(fd, kRs485Poll, nullptr);
    if (r < 0) {
      LOG_LINE(kModule, kLogLevelInfo, "SORNET: Error %i %i on select\n", r, errno);
    } else if (r > 0) {
      int got = dev_ioctl(fd, kRs485Read, g_read_buf);
      if (got < 0) {
        int e = errno;
        LOG_LINE(kModule, kLogLevelInfo, "Error %i:%i reading from port %s\n", got, e, std::strerror(e));
      } else {
        n = got > static_cast<int>(kReadBufferSize) ? kReadBufferSize : got;
      }
    }
  }
  if (n == 0) usleep(10000);
  return n;
}

}  // namespace

unsigned sornet_baud(unsigned code) {
  static constexpr unsigned kBaud[] = {115200, 57600, 38400, 19200, 9600};
  return code < 5 ? kBaud[code] : 115200;
}

void sornet_apply_link_config() {
  const uint32_t serial = settings_link_config_serial();
  if (serial == g_config_serial) return;
  g_config_serial = serial;
  const link_config_t cfg = settings_link_config();
  sornet_set_addressing(cfg.own_addr, cfg.dest_addr, cfg.neighbour_addr, cfg.comm_delay, cfg.security_code);
}

void sornet_open_port() {
  for (int p = 0; p < 3; ++p) {
    sn_frame.rx_ring[p].wr = sn_frame.rx_ring[p].rd = 0;
    if (fdSN[p] > 0) dev_close(fdSN[p]);
    fdSN[p] = 0;
  }
  sn_frame.tx_wr = sn_frame.tx_rd = 0;
  sn_ctl.idle.store(1);
  g_config_serial = settings_link_config_serial() - 1;
  sornet_apply_link_config();
  const link_config_t cfg = settings_link_config();
  sn_ctl.link_flags.store(0);
  const uint8_t port = cfg.port;
  sn_com_port.store(port);

  LOG_LINE(kModule, kLogLevelInfo, "Opening sornet port %i\n", port);
  if (port == 2) {
    LOG_LINE(kModule, kLogLevelInfo, "SORNET Port == RS232 == /dev/ttyS1\n");
    int fd = open_tty(2, "/dev/ttyS1");
    if (fd < 0) return;
    configure_tty(fd, cfg.rs232_baud);
  } else if (port == 1) {
    LOG_LINE(kModule, kLogLevelInfo, "SORNET Port == RS485 == /dev/ttyS0\n");
    int fd = open_tty(1, "/dev/ttyS0");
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
  sn_ctl.waiting.store(0);
}

void Send_MSG(int com_port) {
  if (sornet_tx_queued() == 0) {
    sn_ctl.send_pending.store(0);
    return;
  }
  set_link_activity();
  const int slot = (com_port >= 0 && com_port < 3) ? com_port : 0;
  const auto& ring = sn_frame.tx_ring[slot];
  const int fd = (com_port == 1 || com_port == 2) ? fdSN[com_port] : -1;
  if (com_port == 1) {
    if (fd > 0) {
      uint32_t own = sn_addr.own_addr.load();
      if (dev_ioctl(fd, kRs485SetAddress, &own) < 0) {
        std::perror("Send_MSG():");
        LOG_LINE(kModule, kLogLevelInfo, "Sornet unable to set destination node address\n");
      }
    }
    while (sn_frame.tx_rd != sn_frame.tx_wr) {
      if (fd > 0) dev_write(fd, &ring[sn_frame.tx_rd], 1);
      sn_frame.tx_rd = (sn_frame.tx_rd + 1) % kRingSize;
    }
    if (fd > 0) {
      int zero = 0;
      int r = dev_ioctl(fd, kRs485Transmit, &zero);
      if (r != 0) {
        std::perror("Send_MSG():");
        LOG_LINE(kModule, kLogLevelInfo, "Error sending sornet packet %i\n", r);
      }
    }
    sn_ctl.send_pending.store(0);
  } else if (com_port == 2) {
    size_t n = 0;
    while (sn_frame.tx_rd != sn_frame.tx_wr && n < kRingSize - 1) {
      g_read_buf[n++] = ring[sn_frame.tx_rd];
      sn_frame.tx_rd = (sn_frame.tx_rd + 1) % kRingSize;
    }
    sn_ctl.send_pending.store(0);
    // The port is non-blocking: a full output queue would otherwise cut the frame short.
    size_t done = 0;
    while (fd > 0 && done < n) {
      ssize_t w = dev_write(fd, g_read_buf + done, n - done);
      if (w > 0) {
        done += static_cast<size_t>(w);
        continue;
      }
      if (w < 0 && errno != EAGAIN && errno != EINTR) break;
      fd_set wr;
      FD_ZERO(&wr);
      FD_SET(fd, &wr);
      struct timeval tv {0, 100000};
      if (select(fd + 1, nullptr, &wr, nullptr, &tv) <= 0) break;
    }
  }
}

void sornet_timer_start(unsigned seconds) {
  if (!g_timer_created) {
    struct sigevent sev {};
    sev.sigev_notify = SIGEV_NONE;
    if (timer_create(CLOCK_REALTIME, &sev, &g_timer) != 0) return;
    g_timer_created = true;
  }
  struct itimerspec its {};
  its.it_value.tv_sec = static_cast<time_t>(seconds);
  timer_settime(g_timer, 0, &its, nullptr);
}

int sornet_timer_poll() {
  struct itimerspec its {};
  if (g_timer_created) timer_gettime(g_timer, &its);
  if (its.it_value.tv_sec >= 1) {
    g_timer_latch = 0;
    return 0;
  }
  if (g_timer_latch == 0) {
    g_timer_latch = 1;
    return 1;
  }
  return 2;
}

void sornet_restart() {
  LOG_LINE(kModule, kLogLevelInfo, "Sornet restarting...\n");
  for (int fd : fdSN) {
    if (fd > 0 && fsync(fd) == 0) dev_close(fd);
  }
  std::exit(0);
}

void sornet_loop_once() {
  const int port = sn_com_port.load();
  sornet_apply_link_config();

  // 1-2: input into the receive ring.
  ssize_t n = port_input(port);
  bool noted = n > 0;
  for (ssize_t k = 0; k < n; ++k) sornet_rx_feed(port, g_read_buf[k]);

  // 3: frame pass.
  while (noted && port >= 0 && port < 3) {
    const uint32_t before = sn_frame.rx_ring[port].rd;
    const bool got = sornet_rx_frame(port) == 0;
    if (sn_frame.rx_ring[port].rd == before) noted = false;
    if (!got) continue;
    const uint16_t r = sornet_dispatch();
    if (r == kDispatchReply) {
      Send_MSG(port);
      set_link_activity();
    } else if (r == kDispatchResponse) {
      if (sn_ctl.link_state.load() != kLinkFileTransfer) sn_ctl.link_state.store(kLinkIdle);
      sn_ctl.waiting.store(0);
      sn_ctl.resend_count.store(0);
      if (sn_ctl.link_state.load() == kLinkFileTransfer && sn_ctl.transfer_code.load() == kTxCodeLastSent) {
        sn_ctl.transfer_code.store(kTxCodeDone);
      }
      set_link_activity();
    }
  }

  // 4: a run-out timer ends a configuration period.
  if (sornet_timer_poll() == 1) sn_ctl.link_flags.store(0);

  // 5: idle test.
  const bool idle = !(sn_ctl.send_pending.load() || sn_ctl.waiting.load() ||
                      (sn_ctl.link_flags.load() & kFlagConfigPeriod));
  sn_ctl.idle.store(idle ? 1 : 0);
  if (idle && (sn_ctl.link_flags.load() & kFlagRestartWhenIdle)) sornet_restart();

  bool sent = false;
  if (idle) {
    // 6: work that waits for an idle link.
    if (sn_ctl.shutdown_request.load()) shutdown_sequence();
    const uint32_t state = sn_ctl.link_state.load();
    if (state == kLinkFileTransfer) {
      sornet_transfer_step();
      sent = true;
    } else if (state == kLinkClockSync) {
      sornet_clock_request();
      sn_ctl.waiting.store(1);
      sornet_timer_start(sn_addr.comm_delay.load() + 3);
      if (sn_ctl.send_pending.load()) Send_MSG(port);
      sent = true;
    }
  } else if (sn_ctl.waiting.load() && sornet_timer_poll() != 0) {
    // 7: the response did not come in time.
    response_timeout(port);
  }

  // 8.
  if (!sent && sn_ctl.send_pending.load()) Send_MSG(port);

  // 9: resend, or give up after the sixth time-out.
  if (sn_ctl.resend.load()) {
    sn_ctl.resend.store(0);
    const uint32_t count = sn_ctl.resend_count.load() + 1;
    sn_ctl.resend_count.store(count);
    if (count >= 6) {
      LOG_LINE(kModule, kLogLevelError, "File transfer timed out\n");
      sornet_file_step(kTxCodeClose);
      sn_ctl.link_state.store(kLinkIdle);
      sn_ctl.idle.store(1);
      sornet_tx_discard();
      sn_ctl.resend_count.store(0);
      sn_ctl.send_pending.store(0);
      sn_ctl.waiting.store(0);
      sn_ctl.transfer_status.store(kTxStatusFailed);
      sn_ctl.transfer_code.store(0);
    } else {
      if (sn_ctl.link_state.load() == kLinkFileTransfer) {
        sn_ctl.transfer_code.store(kTxCodeResend);
        sornet_transfer_step();
        LOG_LINE(kModule, kLogLevelInfo, "Resend file packet\n");
        sn_ctl.waiting.store(1);
      } else {
        sn_ctl.waiting.store(0);
      }
      sornet_timer_start(sn_addr.comm_delay.load() + 3);
      LOG_LINE(kModule, kLogLevelInfo, "**Resending a Packet\n");
    }
  }
}

void sornet_main_loop(const std::atomic<bool>* stop) {
  while (stop == nullptr || !stop->load()) sornet_loop_once();
}
