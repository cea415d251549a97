// Client of system_server's request and watchdog queues: one synchronous exchange per request,
// replies picked out by this program's client id.
#include "common/sys_msg_drv.h"

#include <sys/ipc.h>
#include <sys/msg.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/logger.h"
#include "common/msg_client.h"
#include "common/msg_util.h"
#include "common/sem_util.h"

namespace {

// Builds request records, sends them to system_server and interprets the replies. Commands with a
// fixed-size reply go through exchange(), whose hooks let a command fill or read the shared log
// entry as part of the round trip; the record list has a reply of varying length and does its own
// locking. Watchdog notices and command 22 send without waiting. The channel, the watchdog queue
// and the mapped records live in g, so sys_msg_init has to succeed first.
constexpr const char* kModule = "sys_msg_drv";

struct Client {
  msg_client::Channel ch{kModule};
  msg_client::Records rec;
  int wdt_qid = -1;
};
Client g;

// Arguments are 16 bits wide in the record and callers cast their ints down to that, so 65537
// would arrive as 1. Fields not set here go out as zero.
sys_msg make_request(int32_t cmd, uint16_t arg1 = 0, uint16_t arg2 = 0) {
  sys_msg m{};
  m.type = 1;
  m.cmd = cmd;
  m.src = static_cast<uint8_t>(g.ch.client_id);
  m.arg1 = arg1;
  m.arg2 = arg2;
  return m;
}

template <typename BeforeSend, typename AfterReply>
bool exchange(sys_msg& m, BeforeSend before_send, AfterReply after_reply) {
  return msg_client::exchange(g.ch, m, kSysMsgSize, before_send, after_reply);
}

bool exchange(sys_msg& m) { return msg_client::exchange(g.ch, m, kSysMsgSize); }

// The rows judged by "result = 0", failing with -1.
int simple_request(int32_t cmd, uint16_t arg1, const char* failure) {
  sys_msg m = make_request(cmd, arg1);
  if (!exchange(m) || m.result != 0) {
    LOG_LINE(kModule, kLogLevelError, "%s\n", failure);
    return -1;
  }
  return 0;
}

// The rows that hand system_server's own non-zero result back to the caller.
int result_request(int32_t cmd, uint16_t arg1, const char* failure) {
  sys_msg m = make_request(cmd, arg1);
  if (!exchange(m)) {
    LOG_LINE(kModule, kLogLevelError, "%s\n", failure);
    return -1;
  }
  // The exchange worked but the server reported a failure. Its code may be positive, so callers
  // have to compare with 0 rather than test for a negative value.
  if (m.result != 0) {
    LOG_LINE(kModule, kLogLevelError, "%s\n", failure);
    return m.result;
  }
  return 0;
}

int watchdog_notice(int32_t cmd, uint16_t arg1, uint16_t arg2) {
  sys_msg m = make_request(cmd, arg1, arg2);
  // IPC_NOWAIT makes a full queue fail at once instead of blocking the program. A failure is
  // logged but not returned, and no lock is needed since no reply is awaited.
  if (msgsnd(g.wdt_qid, &m, kSysMsgBodySize, IPC_NOWAIT) != 0)
    LOG_LINE(kModule, kLogLevelError, "Error sending watchdog message\n");
  return 0;
}

}  // namespace

int sys_msg_init(int key, int client_id) {
  // A second init must not leave the earlier mappings behind, and a failed one leaves nothing.
  msg_client::detach_records(g.rec);
  // Until init completes, -1 makes msgsnd fail, so a notice sent after a failed init is logged as
  // an error instead of reaching an old queue.
  g.wdt_qid = -1;
  int qid = msg_client::open_queue(g.ch, key, false);
  if (qid < 0) return -1;
  int wdt_qid = Msg_Creat(kWatchdogKey);
  if (wdt_qid < 0) {
    LOG_LINE(kModule, kLogLevelError, "failed to create wdt message queue\n");
    msg_client::drop_lock(g.ch);
    return -1;
  }
  // sysinfo_local sits one key above the request key: 14073 gives 14074, the value of
  // kSysinfoLocalKey.
  if (!msg_client::attach_records(g.rec, key, key + 1, kModule, false)) {
    msg_client::drop_lock(g.ch);
    return -1;
  }
  // Stored only now that both queues and both records are ready, so that the steps above can give
  // up without undoing these fields.
  g.ch.qid = qid;
  g.wdt_qid = wdt_qid;
  g.ch.client_id = client_id;
  return g.ch.qid;
}

int sys_msg_exit() {
  // Pointers handed out earlier by the two sysinfo getters must not be used after this.
  msg_client::detach_records(g.rec);
  g.wdt_qid = -1;
  return msg_client::close_channel(g.ch);
}

sysinfo_t* sys_msg_get_sysinfo() { return g.rec.sysinfo; }
sysinfo_local_t* sys_msg_get_sysinfo_local() { return g.rec.local; }

int sys_write_fram(int offset, int length) {
  sys_msg m = make_request(sys_cmd::write_fram, static_cast<uint16_t>(offset), static_cast<uint16_t>(length));
  // Success means that the server reports exactly the length asked for: a request for 16 needs a
  // result of 16, and a shorter count is a failure.
  if (!exchange(m) || m.result != length) {
    LOG_LINE(kModule, kLogLevelError, "failed to write the data on FRAM\n");
    return -1;
  }
  return 0;
}

int sys_store_log_entry(const void* entry) {
  if (entry == nullptr) {
    LOG_LINE(kModule, kLogLevelError, "log entry is NULL reference\n");
    return -1;
  }
  sys_msg m = make_request(sys_cmd::store_log_entry);
  // The entry travels through sysinfo_local, not in the message, so it must be in place before the
  // request is sent. The caller's buffer needs kLogEntrySize readable bytes.
  bool ok = exchange(
      m,
      [entry] {
        if (g.rec.local == nullptr) return false;
        std::memcpy(g.rec.local->log_entry, entry, kLogEntrySize);
        return true;
      },
      [] {});
  // The result is a byte count here, so 0 is a failure, unlike in simple_request().
  if (!ok || m.result != static_cast<int32_t>(kLogEntrySize)) {
    LOG_LINE(kModule, kLogLevelError, "failed to store log entry\n");
    return -1;
  }
  return 0;
}

int sys_read_log_entry(int a, int b, void* out) {
  sys_msg m = make_request(sys_cmd::read_log_entry, static_cast<uint16_t>(a), static_cast<uint16_t>(b));
  bool copied = false;
  // The first hook checks the mapping that the second one reads. copied is kept apart from ok
  // because a reply can arrive with a result other than the entry size; then, or with a null out,
  // nothing is copied and the call returns -1.
  bool ok = exchange(
      m, [] { return g.rec.local != nullptr; },
      [&m, &copied, out] {
        if (m.result == static_cast<int32_t>(kLogEntrySize) && out != nullptr) {
          std::memcpy(out, g.rec.local->log_entry, kLogEntrySize);
          copied = true;
        }
      });
  return ok && copied ? 0 : -1;
}

int sys_get_short_value(uint16_t* out) {
  sys_msg m = make_request(sys_cmd::get_short_value);
  if (!exchange(m)) return -1;
  // Only the low 16 bits are handed on, so 0x12345 becomes 0x2345. No result value counts as a
  // failure here.
  if (out != nullptr) *out = static_cast<uint16_t>(m.result & 0xFFFF);
  return 0;
}

int sys_read_serial_number(uint16_t* out) {
  sys_msg m = make_request(sys_cmd::read_serial_number);
  if (!exchange(m) || m.result != 2) {
    LOG_LINE(kModule, kLogLevelError, "failed to read serial number from FRAM\n");
    return -1;
  }
  // The reply holds no serial number; it is read from the shared record once the server has
  // answered.
  if (out != nullptr) *out = g.rec.local->serial_number;
  return 0;
}

int sys_continue_video_recording() {
  return simple_request(sys_cmd::continue_video_recording, 0, "failed to continue video recording");
}

int sys_stop_video_recording() {
  return simple_request(sys_cmd::stop_video_recording, 0, "failed to stop video recording");
}

int sys_set_live_video_size() {
  return simple_request(sys_cmd::set_live_video_size, 0, "failed to set live video image size");
}

int sys_update_sysinfo() {
  return simple_request(sys_cmd::update_sysinfo, 0, "failed to update sysingo settings");
}

int sys_wdt_notify14(int a, int b) {
  return watchdog_notice(sys_cmd::wdt_notify14, static_cast<uint16_t>(a), static_cast<uint16_t>(b));
}
int sys_wdt_notify15(int a) { return watchdog_notice(sys_cmd::wdt_notify15, static_cast<uint16_t>(a), 0); }
int sys_wdt_notify16(int a) { return watchdog_notice(sys_cmd::wdt_notify16, static_cast<uint16_t>(a), 0); }

int sys_focus_cmd17() { return simple_request(sys_cmd::focus_cmd17, 0, "failed to set focus position"); }
int sys_focus_cmd18() { return simple_request(sys_cmd::focus_cmd18, 0, "failed to set focus position"); }

int sys_set_focus_position(int value) {
  return simple_request(sys_cmd::set_focus_position, static_cast<uint16_t>(value), "failed to set focus position");
}

int sys_auto_focus(int value) {
  return simple_request(sys_cmd::auto_focus, static_cast<uint16_t>(value), "failed to auto focus");
}

int sys_get_record_list(int* count_out, void** list_out) {
  sys_msg request = make_request(sys_cmd::get_record_list);
  // From here on each way out has to free reply, and the list handed to the caller is a separate
  // block.
  auto* reply = static_cast<sys_record_list_msg*>(std::calloc(1, sizeof(sys_record_list_msg)));
  if (reply == nullptr) return -1;
  if (Sem_lock(g.ch.lock) != 0) {
    std::free(reply);
    return -1;
  }
  ssize_t got = -1;
  // MSG_NOERROR cuts an overlong reply down to the buffer. Without it the receive would fail and
  // leave the message on the queue, where a later request could pick it up.
  if (Msg_Send(g.ch.qid, &request, kSysMsgSize) == 0)
    got = msg_client::receive(g.ch, reply, kRecordListBodyMax, MSG_NOERROR);
  Sem_unlock(g.ch.lock);

  // Has to come before the subtraction below, which is unsigned: a shorter reply, or -1 from a
  // failed receive, would wrap to a huge entry count.
  if (got < static_cast<ssize_t>(kRecordListEntriesOffset) || reply->count < 0) {
    std::free(reply);
    return -1;
  }
  // Only whole entries that actually arrived are handed on, whatever count the reply claims.
  size_t arrived = (static_cast<size_t>(got) - kRecordListEntriesOffset) / kRecordListEntrySize;
  // With 10 claimed and bytes for seven and a half entries, 7 are returned; with 3 claimed and 7
  // arrived, 3 are.
  size_t count = static_cast<size_t>(reply->count) < arrived ? static_cast<size_t>(reply->count) : arrived;
  // malloc(0) may return null, which would look like a lack of memory, so an empty list gets one
  // byte and is still a pointer the caller can free.
  void* list = std::malloc(count == 0 ? 1 : count * kRecordListEntrySize);
  if (list == nullptr) {
    std::free(reply);
    return -1;
  }
  std::memcpy(list, reply->entries, count * kRecordListEntrySize);
  std::free(reply);
  if (count_out != nullptr) *count_out = static_cast<int>(count);
  if (list_out != nullptr) {
    *list_out = list;
  } else {
    // The caller wanted at most the count, so nobody else would free the list.
    std::free(list);
  }
  return 0;
}

int sys_notify22(int value) {
  sys_msg m = make_request(sys_cmd::notify22, static_cast<uint16_t>(value));
  // No reply is awaited and no lock taken; the call returns 0 whether or not the send worked.
  Msg_Send(g.ch.qid, &m, kSysMsgSize);
  return 0;
}

int sys_factory_reset(int value) {
  return result_request(sys_cmd::factory_reset, static_cast<uint16_t>(value), "failed to perform factory reset");
}

int sys_lens_calibration(int value) {
  return result_request(sys_cmd::lens_calibration, static_cast<uint16_t>(value), "failed to perform lens calibration");
}

// Any non-zero result comes back as -1, whereas the factory reset, lens calibration and capture
// event calls pass the server's own value through.
int sys_sleep_now(int value) {
  return simple_request(sys_cmd::sleep_now, static_cast<uint16_t>(value), "failed to sleep now");
}

int sys_reset_capture_event(int value) {
  return result_request(sys_cmd::reset_capture_event, static_cast<uint16_t>(value), "failed to reset capture event");
}
