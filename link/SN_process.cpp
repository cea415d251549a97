// Packet dispatch and control messages. Every read of a received body is bounded by the frame's
// own length: a message that runs past its end is refused or dropped, never read beyond it.
#include "link/SN_process.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstddef>
#include <cstring>
#include <mutex>

#include "common/logger.h"
#include "link/External_Calls.h"
#include "link/SN_config.h"
#include "link/SN_frame.h"
#include "link/SN_transfer.h"
#include "link/SORNET_Buffer.h"
#include "link/link_machine.h"
#include "link/sornet_state.h"
#include "link/sornet_worker.h"

namespace {

constexpr const char* kModule = "SN_process";
constexpr size_t kNameMax = 255;

enum storage_type : int { kStoreU8 = 0, kStoreU16 = 1, kStoreU32 = 2, kStoreText = 3, kStoreFloat = 4 };
enum location : int { kLocal, kSys, kShutdownWord };

struct variable_row {
  std::string_view name;
  storage_type type;
  location where;
  size_t offset;
};

constexpr std::array<variable_row, 8> kPublicTable{{
    {"ORVADefroster", kStoreU8, kLocal, offsetof(sysinfo_local_t, defroster)},
    {"ORVAStillBanner1", kStoreText, kLocal, offsetof(sysinfo_local_t, still_banner1)},
    {"ORVAStillBanner2", kStoreText, kLocal, offsetof(sysinfo_local_t, still_banner2)},
    {"ORVAVideoBanner1", kStoreText, kLocal, offsetof(sysinfo_local_t, video_banner1)},
    {"ORVAVideoBanner2", kStoreText, kLocal, offsetof(sysinfo_local_t, video_banner2)},
    {"ORVAGPSLatitude", kStoreFloat, kSys, offsetof(sysinfo_t, gps_latitude)},
    {"ORVAGPSLongitude", kStoreFloat, kSys, offsetof(sysinfo_t, gps_longitude)},
    {"ORVAShutdown", kStoreU8, kShutdownWord, 0},
}};
static_assert(offsetof(sysinfo_local_t, defroster) == 812);
static_assert(offsetof(sysinfo_local_t, still_banner1) == 825);
static_assert(offsetof(sysinfo_t, gps_latitude) == 10688);

uint32_t be(const uint8_t* p, size_t n) {
  uint32_t v = 0;
  for (size_t k = 0; k < n; ++k) v = (v << 8) | p[k];
  return v;
}
uint32_t le(const uint8_t* p, size_t n) {
  uint32_t v = 0;
  for (size_t k = n; k > 0; --k) v = (v << 8) | p[k - 1];
  return v;
}
uint64_t be64(const uint8_t* p) { return (uint64_t{be(p, 4)} << 32) | be(p + 4, 4); }
uint64_t le64(const uint8_t* p) { return (uint64_t{le(p + 4, 4)} << 32) | le(p, 4); }
double as_float(uint32_t bits) {
  float f;
  std::memcpy(&f, &bits, sizeof f);
  return f;
}
double as_double(uint64_t bits) {
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

// The header of a reply to the full frame rq just received: its priority repeated.
void reply_header(sornet_link& link, const frame_header_t& rq, uint32_t hi_proto, uint32_t msg_type) {
  const uint32_t own = link.addr.own_addr.load();
  sornet_tx_header(link, {kWireFull, rq.src_phy, 0, rq.priority, own, hi_proto, rq.src_node, 0, own, msg_type, rq.tran_nbr});
}

// The camera's hello request to the sender of the broadcast rq; a request of ours, priority 0.
void send_hello_request(sornet_link& link, const frame_header_t& rq) {
  const uint32_t own = link.addr.own_addr.load();
  uint8_t tran = sornet_next_tran_nbr(link);
  sornet_tx_header(link, {kWireFull, rq.src_phy, 0, 0, own, kProtoLinkControl, rq.src_node, 0, own, link_msg::kHelloRequest, tran});
  for (uint8_t b : {0x00, 0x01, 0xFF, 0xFF}) sornet_tx_byte(link, b);
  link.frame.ref_header = {kWireFull, own, 0, 0, rq.src_phy, 0, 0, 0, 0, link_msg::kHelloResponse, tran};
  sornet_tx_finish(link);
}

uint16_t hello_response(sornet_link& link) {
  uint16_t r = sornet_match_response(link);
  char text[64];
  std::snprintf(text, sizeof text, "Got hello response from %i", static_cast<int>(link.frame.frame_header.src_node));
  LOG_LINE(kModule, kLogLevelInfo, "%s\n", text);
  if (r == kDispatchResponse && link.ctl.hello.load() != 0) {
    sornet_log_line(text);
    sornet_machine_event(link, link_event::kHelloAnswer);
  }
  // The camera's hello requests await nothing: an answer to one never ends a transfer or a clock
  // synchronisation that started after it went out.
  return link.ctl.link_state.load() == kLinkIdle ? r : kDispatchNothing;
}

uint16_t clock_response(sornet_link& link) {
  uint16_t r = sornet_match_response(link);
  if (r != kDispatchResponse) return r;
  auto payload = sornet_rx_payload(link);
  // Result byte and four bytes of seconds; a shorter answer cannot carry a time.
  if (payload.size() < kFullHeaderSize + 5 || payload[kFullHeaderSize] != 0) return kDispatchNothing;
  sornet_set_date(sornet_time_to_date(be(payload.data() + kFullHeaderSize + 1, 4)));
  sornet_inform_time(link);
  return kDispatchResponse;
}

uint16_t please_wait(sornet_link& link) {
  auto payload = sornet_rx_payload(link);
  if (payload.size() < kFullHeaderSize + 1) return kDispatchNothing;
  unsigned s = payload[kFullHeaderSize];
  LOG_LINE(kModule, kLogLevelInfo, "Please wait for %i sec\n", static_cast<int>(s));
  sornet_machine_event(link, link_event::kPleaseWait, static_cast<int32_t>(s));
  // Any node may ask for up to 255 s: a stop is looked at every tenth of a second, so that a
  // supervisor's SIGTERM still gets the flush and close before its kill time-out, even one that
  // arrives between a look and the sleep after it. The activity is reported each second.
  constexpr unsigned kStepMs = 100;
  for (unsigned k = 0; k < s * (1000 / kStepMs) && !sornet_stopping(link); ++k) {
    link.peer.sleep_ms(kStepMs);
    if ((k + 1) % (1000 / kStepMs) == 0) sornet_set_link_activity(link);
  }
  sornet_machine_event(link, link_event::kPleaseWaitEnd);
  return kDispatchNothing;
}

uint16_t set_variable_reply(sornet_link& link) {
  auto payload = sornet_rx_payload(link);
  int r = sornet_set_variable_msg(link, payload.subspan(kFullHeaderSize));
  if (r < 0) return kDispatchNothing;
  reply_header(link, link.frame.frame_header, kProtoApplication, app_msg::kSetVariableReply);
  sornet_tx_byte(link, static_cast<uint8_t>(r));
  sornet_tx_finish(link);
  return kDispatchReply;
}

uint16_t device_config(sornet_link& link) {
  auto payload = sornet_rx_payload(link);
  const bool short_frame = link.frame.frame_kind == kFrameShort;
  const size_t hdr = short_frame ? kShortHeaderSize : kFullHeaderSize;
  if (payload.size() < hdr + 2 || be(payload.data() + hdr, 2) != link.addr.security_code.load()) {
    return kDispatchNothing;
  }
  // Types that are never answered open no period and reload nothing.
  const uint32_t type = short_frame ? link.frame.short_header.msg_type : link.frame.frame_header.msg_type;
  if (!sornet_config_answered(type)) return kDispatchNothing;
  if ((link.ctl.link_flags.load() & kFlagConfigPeriod) == 0) {
    link.peer.settings_reload();
    sornet_apply_link_config(link);
    sornet_date_from_localtime();
  }
  uint16_t r = sornet_device_config(link, payload.subspan(hdr));
  if (r == kDispatchReply) sornet_timer_start(link, kConfigPeriodSeconds, kPeriodTimer);
  return r;
}

uint16_t link_control(sornet_link& link, uint32_t type) {
  switch (type) {
    case link_msg::kDescriptionRequest:
      reply_header(link, link.frame.frame_header, kProtoLinkControl, link_msg::kDescription);
      for (char c : std::string_view(kDeviceDescription)) sornet_tx_byte(link, static_cast<uint8_t>(c));
      sornet_tx_byte(link, 0);
      sornet_tx_finish(link);
      return kDispatchReply;
    case link_msg::kHelloRequest:
      reply_header(link, link.frame.frame_header, kProtoLinkControl, link_msg::kHelloResponse);
      for (uint8_t b : {0x00, 0x02, 0x00, 0x00}) sornet_tx_byte(link, b);
      sornet_tx_finish(link);
      return kDispatchReply;
    case link_msg::kPing:
      reply_header(link, link.frame.frame_header, kProtoLinkControl, link_msg::kPingReply);
      sornet_tx_byte(link, 0);
      sornet_tx_finish(link);
      return kDispatchReply;
    case link_msg::kHelloResponse:
      return hello_response(link);
    case link_msg::kIgnored8:
    case link_msg::kIgnored13:
    case link_msg::kIgnored129:
    case link_msg::kDescription:
    case link_msg::kIgnored136:
      return kDispatchNothing;
    default:
      LOG_LINE(kModule, kLogLevelInfo, "Unknown command %i\n", static_cast<int>(type));
      return kDispatchNothing;
  }
}

uint16_t application(sornet_link& link, uint32_t type) {
  switch (type) {
    case app_msg::kSetVariable:
      return set_variable_reply(link);
    case app_msg::kJudgedOnly:
      return sornet_match_response(link);
    case app_msg::kClockAnswer:
      return clock_response(link);
    case app_msg::kFileAck:
      return sornet_file_response(link);
    case app_msg::kPleaseWait:
      return please_wait(link);
    default:
      return kDispatchNothing;
  }
}

}  // namespace

uint16_t sornet_dispatch(sornet_link& link) {
  sornet_decode_header(link);
  const frame_header_t& h = link.frame.frame_header;
  const uint32_t own = link.addr.own_addr.load();

  switch (link.frame.frame_kind) {
    case kFrameTruncated:
      return kDispatchNothing;
    case kFrameClose: {
      // A close frame ends or restarts only this node's transfer, and answers nothing but its
      // chunk: on a shared line one meant for another node, or one during a clock synchronisation,
      // would otherwise end that activity as if answered.
      if (h.dst_phy != own && h.dst_phy != kBroadcastAddr) return kDispatchNothing;
      const bool answers = link.ctl.waiting.load() && link.ctl.link_state.load() != kLinkClockSync;
      sornet_machine_event(link, link_event::kCloseFrame);
      return answers ? kDispatchResponse : kDispatchReply;
    }
    case kFrameBroadcast:
      if (h.dst_node != own && h.dst_node != kBroadcastAddr) return kDispatchNothing;
      // Not while a transfer or a clock synchronisation runs: its reference header is its own.
      if (link.ctl.transfer_status.load() == kTxStatusNone && link.ctl.link_state.load() == kLinkIdle) {
        send_hello_request(link, h);
      }
      return kDispatchReply;
    case kFrameShort:
      // A short frame names no node: on a shared RS-485 line every camera would take it.
      if (link.com_port.load() == kPortRs485) return kDispatchNothing;
      return device_config(link);
    case kFrameLink:
      if (h.dst_phy != own) return kDispatchNothing;
      link.frame.tx_len = 0;
      link.frame.tx_overflow = false;
      sornet_tx_byte(link, static_cast<uint8_t>(0x90 | ((h.src_phy >> 8) & 0xF)));
      sornet_tx_byte(link, static_cast<uint8_t>(h.src_phy & 0xFF));
      sornet_tx_byte(link, static_cast<uint8_t>((own >> 8) & 0xF));
      sornet_tx_byte(link, static_cast<uint8_t>(own & 0xFF));
      sornet_tx_finish(link);
      return kDispatchReply;
    default:
      break;
  }
  if (h.msg_type >= 15 && h.msg_type <= 19) {
    // On RS-485 only configuration for this node or for all; RS-232 is point to point, and a
    // technician's tool there may not know the camera's address.
    auto for_us = [&](uint32_t a) { return a == own || a == kBroadcastAddr; };
    if (link.com_port.load() == kPortRs485 && !(for_us(h.dst_phy) && for_us(h.dst_node))) return kDispatchNothing;
    return device_config(link);
  }
  if (h.dst_phy != own || h.dst_node != own) return kDispatchNothing;
  if (h.hi_proto == kProtoLinkControl) return link_control(link, h.msg_type);
  if (h.hi_proto == kProtoApplication) return application(link, h.msg_type);
  return kDispatchNothing;
}

int sornet_set_variable_msg(sornet_link& link, std::span<const uint8_t> message) {
  const uint8_t* body = message.data();
  const size_t len = message.size();
  if (len < 2 || be(body, 2) != link.addr.security_code.load()) return -1;
  size_t pos = 2;
  // A NUL-terminated name at pos: its length, or len when it is not terminated inside the frame.
  auto name_at = [&](size_t p) -> size_t {
    const void* nul = p < len ? std::memchr(body + p, 0, len - p) : nullptr;
    return nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - (body + p)) : len;
  };

  size_t tlen = name_at(pos);
  const bool unterminated = tlen == len;
  if ((unterminated ? len - pos : tlen) >= kNameMax) {
    LOG_LINE(kModule, kLogLevelError, "Table name too long\n");
    return kVarNotFound;
  }
  if (unterminated) return kVarNotFound;
  std::string_view table(reinterpret_cast<const char*>(body + pos), tlen);
  if (table != "Public") {
    LOG_LINE(kModule, kLogLevelError, "Table '%.*s' doesn't exist\n", static_cast<int>(tlen), table.data());
    return kVarNotFound;
  }
  pos += tlen + 1;
  if (pos >= len) return kVarUnsupported;
  const uint8_t code = body[pos++];
  size_t vlen = name_at(pos);
  if (vlen == len || vlen >= kNameMax) return kVarNotFound;
  std::string_view name(reinterpret_cast<const char*>(body + pos), vlen);
  pos += vlen + 1;
  if (len - pos < 2) return kVarUnsupported;
  const uint32_t count = be(body + pos, 2);
  pos += 2;

  const uint8_t* v = body + pos;
  const size_t have = len - pos;
  auto need = [&](size_t n) { return have >= n; };
  sornet_value_t val{kValueUnsigned, 0, 0, 0.0, {}};
  switch (code) {
    case 1: case 2: case 3: {
      size_t n = code == 1 ? 1 : code == 2 ? 2 : 4;
      if (!need(n)) return kVarUnsupported;
      val.u = be(v, n);
      break;
    }
    case 4: case 5: case 6: {
      size_t n = code == 4 ? 1 : code == 5 ? 2 : 4;
      if (!need(n)) return kVarUnsupported;
      val.kind = kValueSigned;
      val.s = static_cast<int32_t>(be(v, n));
      break;
    }
    case 9: case 24:
      if (!need(4)) return kVarUnsupported;
      val.kind = kValueFloat;
      val.f = as_float(code == 9 ? be(v, 4) : le(v, 4));
      break;
    case 18: case 25:
      if (!need(8)) return kVarUnsupported;
      val.kind = kValueFloat;
      val.f = as_double(code == 18 ? be64(v) : le64(v));
      break;
    case 10: case 27: case 28:
      if (!need(1)) return kVarUnsupported;
      val.u = v[0] != 0 ? 1 : 0;
      break;
    case 11:
      if (count > kNameMax || !need(count)) {
        LOG_LINE(kModule, kLogLevelError, "String too long\n");
        return kVarTooLong;
      }
      val.kind = kValueText;
      val.text = std::string_view(reinterpret_cast<const char*>(v), count);
      break;
    case 16: {
      const void* nul = std::memchr(v, 0, have);
      size_t n = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - v) : have;
      if (!nul || n > kNameMax - 1) {
        LOG_LINE(kModule, kLogLevelError, "String too long\n");
        return kVarTooLong;
      }
      val.kind = kValueText;
      val.text = std::string_view(reinterpret_cast<const char*>(v), n);
      break;
    }
    case 19: case 20:
      if (!need(code == 19 ? 2 : 4)) return kVarUnsupported;
      val.kind = kValueSigned;
      val.s = code == 19 ? static_cast<int16_t>(le(v, 2)) : static_cast<int32_t>(le(v, 4));
      break;
    case 21: case 22:
      if (!need(code == 21 ? 2 : 4)) return kVarUnsupported;
      val.u = le(v, code == 21 ? 2 : 4);
      break;
    default:
      LOG_LINE(kModule, kLogLevelInfo, "Unsupported code %i\n", static_cast<int>(code));
      return kVarUnsupported;
  }
  return sornet_set_variable(link, name, val);
}

uint8_t sornet_set_variable(sornet_link& link, std::string_view name, const sornet_value_t& value) {
  const variable_row* row = nullptr;
  for (const auto& r : kPublicTable) {
    if (r.name == name) row = &r;
  }
  // Terminated copy for the log lines; no heap on the link path.
  char name_text[kNameMax + 1];
  const size_t name_len = std::min(name.size(), kNameMax);
  std::memcpy(name_text, name.data(), name_len);
  name_text[name_len] = '\0';
  if (row == nullptr) {
    LOG_LINE(kModule, kLogLevelError, "Variable not found '%s'\n", name_text);
    return kVarNotFound;
  }
  if (row->where == kShutdownWord) LOG_LINE(kModule, kLogLevelInfo, "Shutdown received\n");
  sornet_value_t v = value;
  if (row->name == "ORVADefroster") {
    if (v.kind == kValueUnsigned && v.u != 0) v.u = 1;
    if (v.kind == kValueSigned && v.s != 0) v.s = 1;
  }

  uint8_t* base = nullptr;
  uint8_t shutdown_byte = 0;
  if (row->where == kLocal && link.sysinfo_local != nullptr) base = reinterpret_cast<uint8_t*>(link.sysinfo_local);
  if (row->where == kSys && link.sys_sysinfo != nullptr) base = reinterpret_cast<uint8_t*>(link.sys_sysinfo);
  if (row->where == kShutdownWord) base = &shutdown_byte;
  if (base == nullptr) {
    LOG_LINE(kModule, kLogLevelError, "Variable '%s' has no storage\n", name_text);
    return kVarUnsupported;
  }
  uint8_t* at = base + row->offset;

  switch (row->type) {
    case kStoreU8:
    case kStoreU16: {
      uint32_t x;
      if (v.kind == kValueUnsigned) {
        LOG_LINE(kModule, kLogLevelInfo, "Set %s to %lu\n", name_text, static_cast<unsigned long>(v.u));
        x = v.u;
      } else if (v.kind == kValueSigned) {
        LOG_LINE(kModule, kLogLevelInfo, "Set %s to %li\n", name_text, static_cast<long>(v.s));
        x = static_cast<uint32_t>(v.s);
      } else {
        return kVarUnsupported;
      }
      if (row->type == kStoreU8) {
        *at = static_cast<uint8_t>(x);
      } else {
        uint16_t w = static_cast<uint16_t>(x);
        std::memcpy(at, &w, sizeof w);
      }
      break;
    }
    case kStoreU32: {
      uint32_t x;
      if (v.kind == kValueUnsigned) {
        LOG_LINE(kModule, kLogLevelInfo, "Set %s to %lu\n", name_text, static_cast<unsigned long>(v.u));
        x = v.u;
      } else if (v.kind == kValueSigned) {
        x = static_cast<uint32_t>(v.s);
      } else {
        return kVarUnsupported;
      }
      std::memcpy(at, &x, sizeof x);
      break;
    }
    case kStoreText: {
      if (v.kind != kValueText) return kVarUnsupported;
      size_t n = std::min(v.text.size(), kNameMax);
      std::memcpy(at, v.text.data(), n);
      at[n] = '\0';
      at[kNameMax] = '\0';
      LOG_LINE(kModule, kLogLevelInfo, "Set %s to %s\n", name_text, reinterpret_cast<const char*>(at));
      break;
    }
    case kStoreFloat: {
      if (v.kind != kValueFloat) return kVarUnsupported;
      std::memcpy(at, &v.f, sizeof v.f);
      LOG_LINE(kModule, kLogLevelInfo, "Set %s to %0.7f\n", name_text, v.f);
      // The position is a setting too (386, 387): a configuration period's image, loaded before
      // this write, would otherwise store the old position back on its commit.
      std::lock_guard lock(settings_mutex());
      if (row->offset == offsetof(sysinfo_t, gps_latitude)) settings_image().gps_latitude = v.f;
      if (row->offset == offsetof(sysinfo_t, gps_longitude)) settings_image().gps_longitude = v.f;
      break;
    }
    default:
      LOG_LINE(kModule, kLogLevelError, "Unknown variable type\n");
      return kVarUnsupported;
  }
  if (row->where == kShutdownWord) link.ctl.shutdown_request.store(shutdown_byte);
  if (row->where == kSys) link.peer.write_fram(static_cast<int>(row->offset), 8);
  return kVarOk;
}

void sornet_clock_request(sornet_link& link) {
  const uint32_t own = link.addr.own_addr.load();
  const uint32_t to = link.addr.sendto_addr.load();
  const uint32_t dest = link.addr.dest_addr.load();
  const uint8_t tran = sornet_next_tran_nbr(link);
  link.frame.tx_len = 0;
  link.frame.tx_overflow = false;
  sornet_tx_byte(link, static_cast<uint8_t>(0xA0 | ((to >> 8) & 0xF)));
  sornet_tx_byte(link, static_cast<uint8_t>(to & 0xFF));
  sornet_tx_byte(link, static_cast<uint8_t>(0x50 | ((own >> 8) & 0xF)));
  sornet_tx_byte(link, static_cast<uint8_t>(own & 0xFF));
  sornet_tx_byte(link, static_cast<uint8_t>(0x10 | ((dest >> 8) & 0xF)));
  sornet_tx_byte(link, static_cast<uint8_t>(dest & 0xFF));
  sornet_tx_byte(link, static_cast<uint8_t>((own >> 8) & 0xF));
  sornet_tx_byte(link, static_cast<uint8_t>(own & 0xFF));
  sornet_tx_byte(link, 23);
  sornet_tx_byte(link, tran);
  sornet_tx_u16(link, link.addr.security_code.load());
  for (int k = 0; k < 8; ++k) sornet_tx_byte(link, 0);
  link.frame.ref_header = {10, own, 0, 0, to, 1, own, 0, dest, 151, tran};
  sornet_tx_finish(link);
}
