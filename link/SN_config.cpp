// Device configuration over the link: a datalogger (or a tool on the serial line) reads and writes
// the settings image by setting number, then commits, cancels or resets it.
//
// A configuration period (link-flag bit 7) keeps the link busy, so no transfer starts under a
// half-written image; each answered message re-arms the 40-second timer whose run-out ends the
// period without saving. Only a message that is answered opens a period: one that is not would
// never arm the timer, and the flag would keep the link busy for good. Every read of the message
// is bounded by its received length.
#include "link/SN_config.h"

#include <cstring>
#include <mutex>

#include "common/logger.h"
#include "link/External_Calls.h"
#include "link/SN_frame.h"
#include "link/SN_process.h"
#include "link/SORNET_Buffer.h"
#include "link/link_machine.h"
#include "link/sornet_state.h"

namespace {

constexpr const char* kModule = "SN_process";
// Get-settings replies stop adding settings once they hold more than this many bytes.
constexpr size_t kGetReplyLimit = 255;

uint32_t be16(const uint8_t* p) { return (uint32_t{p[0]} << 8) | p[1]; }

bool is_short(const sornet_link& link) { return link.frame.frame_kind == kFrameShort; }
size_t header_size(const sornet_link& link) { return is_short(link) ? kShortHeaderSize : kFullHeaderSize; }

// The reply header, repeating the request's link state, type | 0x80 and transaction number.
void reply_header(sornet_link& link, uint32_t type) {
  if (is_short(link)) {
    short_header_t s = link.frame.short_header;
    s.msg_type = (type | 0x80) & 0xFF;
    sornet_tx_short_header(link, s);
    return;
  }
  const frame_header_t& rq = link.frame.frame_header;
  const uint32_t own = link.addr.own_addr.load();
  sornet_tx_header(link, {rq.link_state, rq.src_phy, 0, rq.priority, own, 0, rq.src_node, 0, own, (type | 0x80) & 0xFF,
                          rq.tran_nbr});
}

void open_period(sornet_link& link) { sornet_machine_event(link, link_event::kPeriodMessage); }

// A setting's value as the get-settings reply carries it.
void put_value(sornet_link& link, const setting_entry& e) {
  if (e.size == 2) {
    uint16_t v;
    std::memcpy(&v, e.var, 2);
    sornet_tx_u16(link, v);
  } else if (e.size == 4) {
    uint32_t v;
    std::memcpy(&v, e.var, 4);
    for (int k = 3; k >= 0; --k) sornet_tx_byte(link, static_cast<uint8_t>(v >> (8 * k)));
  } else {
    // A secret written over the link is stored, never sent back.
    const bool hidden = settings_write_only(e.id);
    const auto* p = static_cast<const uint8_t*>(e.var);
    for (uint32_t k = 0; k < e.size; ++k) sornet_tx_byte(link, hidden ? 0 : p[k]);
  }
}

// Stores an entry's value bytes into a setting of size 2 or 4 (a big-endian number) or any other
// size (the bytes, the rest of the setting filled with the last one copied).
void store_value(const setting_entry& e, const uint8_t* v, uint32_t len) {
  if (e.size == 2 || e.size == 4) {
    // A value shorter than the setting is a shorter big-endian number, never bytes past it.
    uint32_t x = 0;
    for (uint32_t k = 0; k < len && k < e.size; ++k) x = (x << 8) | v[k];
    if (e.size == 2) {
      const uint16_t w = static_cast<uint16_t>(x);
      std::memcpy(e.var, &w, 2);
    } else {
      std::memcpy(e.var, &x, 4);
    }
    return;
  }
  if (e.size == 0) return;
  auto* p = static_cast<uint8_t*>(e.var);
  std::memcpy(p, v, len);
  const uint8_t fill = len == 0 ? 0 : v[len - 1];
  std::memset(p + len, fill, e.size - len);
}

uint16_t get_settings(sornet_link& link, std::span<const uint8_t> msg) {
  // The range is read from the frame's length alone (signature bytes included), at frame byte
  // positions; every length named holds the fields it reads, whatever the frame kind.
  const size_t hdr = header_size(link);
  const size_t L = hdr + msg.size() + kSignatureSize;
  uint32_t first = 1, last = kSettingHighestId;
  auto byte = [&](size_t frame_pos) -> uint32_t { return msg[frame_pos - hdr]; };
  auto first_at = [&](size_t i) { return ((byte(i) & 0x7Fu) << 8) + byte(i + 1) + ((byte(i) & 0x80) ? 1 : 0); };
  auto last_at = [&](size_t i) { return ((byte(i) & 0x7Fu) << 8) + byte(i + 1); };
  switch (L) {
    case 9: first = first_at(5); break;
    case 11: first = first_at(5); last = last_at(7); break;
    case 16: first = first_at(12); break;
    case 18: first = first_at(12); last = last_at(14); break;
    default: break;
  }
  reply_header(link, kConfigGetSettings);
  open_period(link);
  sornet_get_settings(link, first, last);
  return kDispatchReply;
}

uint16_t control(sornet_link& link, std::span<const uint8_t> msg) {
  if (msg.size() < 3) return kDispatchNothing;
  const uint8_t action = msg[2];
  static constexpr uint8_t kReply[] = {0, 1, 3, 5, 6, 4};
  if (action < 1 || action > 5) return kDispatchNothing;

  if (action == 1) {
    // The commit is confirmed only once the settings are stored: a datalogger told "committed"
    // must not find the old settings after the restart.
    if (link.ctl.link_flags.load() & kFlagClockChanged) {
      sornet_inform_time(link);
      sornet_machine_event(link, link_event::kClockInformed);
    }
    if (link.peer.settings_save() != 0) return kDispatchNothing;
  }
  reply_header(link, kConfigControl);
  open_period(link);
  sornet_tx_byte(link, kReply[action]);
  sornet_tx_finish(link);
  switch (action) {
    case 1:
      sornet_machine_event(link, link_event::kCommit);
      break;
    case 2:
      link.peer.settings_reload();
      break;
    case 3:
      LOG_LINE(kModule, kLogLevelInfo, "Received factory reset command\n");
      link.peer.settings_restore_defaults();
      break;
    case 4:
      sornet_timer_start(link, kConfigPeriodSeconds, kPeriodTimer);
      break;
    case 5:
      sornet_machine_event(link, link_event::kPeriodClose);
      break;
  }
  return kDispatchReply;
}

}  // namespace

uint16_t sornet_device_config(sornet_link& link, std::span<const uint8_t> msg) {
  const uint32_t type = is_short(link) ? link.frame.short_header.msg_type : link.frame.frame_header.msg_type;
  if (msg.size() < 2) return kDispatchNothing;
  std::lock_guard lock(settings_mutex());
  switch (type) {
    case kConfigGetSettings:
      return get_settings(link, msg);
    case kConfigSetSettings:
      reply_header(link, kConfigSetSettings);
      open_period(link);
      sornet_set_settings(link, msg);
      return kDispatchReply;
    case kConfigControl:
      return control(link, msg);
    default:
      return kDispatchNothing;
  }
}

void sornet_get_settings(sornet_link& link, uint32_t first, uint32_t last) {
  std::lock_guard lock(settings_mutex());
  for (uint8_t b : {0x01, 0x00, 0x47, 0x00, 0x00}) sornet_tx_byte(link, b);
  const size_t more_at = link.frame.tx_len;
  sornet_tx_byte(link, last < kSettingHighestId ? 1 : 0);
  // No setting is numbered above the highest, so a larger last need not be walked to.
  for (uint32_t n = first; n <= last && n <= kSettingHighestId; ++n) {
    if (link.frame.tx_len > kGetReplyLimit) {
      link.frame.tx_frame[more_at] = 1;
      break;
    }
    const setting_entry* e = settings_find(n);
    if (e == nullptr) continue;
    sornet_tx_u16(link, static_cast<uint16_t>(n));
    sornet_tx_u16(link, static_cast<uint16_t>(e->size | e->flags));
    put_value(link, *e);
  }
  sornet_tx_finish(link);
}

void sornet_set_settings(sornet_link& link, std::span<const uint8_t> msg) {
  std::lock_guard lock(settings_mutex());
  const size_t n = msg.size();
  sornet_tx_byte(link, 0x01);
  size_t pos = 2;
  // An entry needs at least its number: the run ends when its position plus 3 reaches the frame's
  // length (header and signature bytes counted).
  while (pos + 3 < n + kSignatureSize) {
    const uint32_t id = be16(&msg[pos]);
    const setting_entry* e = settings_find(id);
    const bool whole_header = pos + 4 <= n;
    const uint32_t len = whole_header ? be16(&msg[pos + 2]) : 0;
    const size_t value_at = pos + 4;
    uint8_t outcome;
    if (e == nullptr) {
      outcome = kConfigNoSuchSetting;
    } else if (e->flags & kSettingReadOnly) {
      outcome = kConfigReadOnly;
    } else if (len > e->size) {
      outcome = kConfigTooLong;
    } else if (!whole_header || len > n - value_at) {
      // The value would lie beyond the message: nothing of it is stored.
      outcome = kConfigTooLong;
    } else {
      store_value(*e, msg.data() + value_at, len);
      if (id >= 400 && id <= 406) sornet_machine_event(link, link_event::kClockSetting);
      outcome = kConfigStored;
    }
    sornet_tx_u16(link, static_cast<uint16_t>(id));
    sornet_tx_byte(link, outcome);
    if (!whole_header || len > n - value_at) break;
    pos = value_at + len;
  }
  sornet_tx_finish(link);
}
