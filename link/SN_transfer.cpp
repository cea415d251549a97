// File transfer to the datalogger, one 256-byte chunk at a time, each acknowledged before the next.
//
// The worker hands over a path and a name and starts the transfer; the state machine asks for one
// step whenever the link is free for it, and for a resend (code 35) after a time-out. The
// datalogger answers each chunk with its offset; a close frame restarts the file or ends it.
// Two continuations are closed off here: a step that cannot go on (the path does not open, or
// close frames restarted the file too often) fails the transfer at once with status 3, so no
// chunk is ever sent under another chunk's offset and nothing left from an earlier file is sent.
#include "link/SN_transfer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/logger.h"
#include "link/SN_frame.h"
#include "link/SORNET_Buffer.h"
#include "link/link_machine.h"
#include "link/sornet_state.h"

namespace {

constexpr const char* kModule = "SN_process";
constexpr const char* kLoopModule = "SORNET_Buffer";
constexpr size_t kRemoteTailMax = 54;

// Reads up to one chunk; a short read is followed by one more read for the rest.
ssize_t read_chunk(int fd, uint8_t* buf, size_t want) {
  ssize_t n;
  do {
    n = ::read(fd, buf, want);
  } while (n < 0 && errno == EINTR);
  if (n <= 0 || static_cast<size_t>(n) == want) return n;
  ssize_t more;
  do {
    more = ::read(fd, buf + n, want - static_cast<size_t>(n));
  } while (more < 0 && errno == EINTR);
  return more > 0 ? n + more : n;
}

// "%.4u_" of the own address and the name after its last '/', cut to its last 54 characters.
void compose_remote_name(sornet_link& link) {
  sornet_transfer_t& t = link.transfer;
  const char* name = t.name.data();
  const char* slash = std::strrchr(name, '/');
  const char* tail = slash != nullptr ? slash + 1 : name;
  const size_t len = std::strlen(tail);
  if (len > kRemoteTailMax) tail += len - kRemoteTailMax;
  std::snprintf(t.remote.data(), t.remote.size(), "%.4u_%s", static_cast<unsigned>(link.addr.own_addr.load()), tail);
  LOG_LINE(kModule, kLogLevelInfo, "Sending filename %s\n", t.remote.data());
}

// A new transaction for the transfer: its number and addresses, kept in the transfer's record.
void new_transaction(sornet_link& link) {
  sornet_transfer_t& t = link.transfer;
  t.tran_nbr = sornet_next_tran_nbr(link);
  t.own = link.addr.own_addr.load();
  t.sendto = link.addr.sendto_addr.load();
  t.dest = link.addr.dest_addr.load();
}

// The file-send header of a chunk, from the transfer's own record (its transaction and addresses),
// and the acknowledgement it waits for. A request of ours: priority 0.
frame_header_t file_send_header(const sornet_transfer_t& t, bool last) {
  return {kWireFull, t.sendto, last ? 0u : 1u, 0, t.own, kProtoApplication, t.dest, 0, t.own, app_msg::kFileSend, t.tran_nbr};
}
frame_header_t file_ack_reference(const sornet_transfer_t& t) {
  frame_header_t ref{};
  ref.msg_type = app_msg::kFileAck;
  ref.dst_phy = t.own;
  ref.src_phy = t.sendto;
  ref.tran_nbr = t.tran_nbr;
  return ref;
}

// Builds and queues the file-send message of the current chunk: 36 for a short chunk, else 34.
int send_chunk(sornet_link& link, bool with_name) {
  sornet_transfer_t& t = link.transfer;
  sornet_frame_t& f = link.frame;
  const bool last = t.chunk_len < kTransferChunk;
  f.ref_header = file_ack_reference(t);
  sornet_tx_header(link, file_send_header(t, last));
  sornet_tx_u16(link, link.addr.security_code.load());
  if (with_name) {
    for (const char* p = t.remote.data(); *p != '\0'; ++p) sornet_tx_byte(link, static_cast<uint8_t>(*p));
  }
  sornet_tx_byte(link, 0);
  sornet_tx_byte(link, 0);
  sornet_tx_byte(link, last ? 1 : 0);
  for (int k = 3; k >= 0; --k) sornet_tx_byte(link, static_cast<uint8_t>(t.offset >> (8 * k)));
  for (size_t i = 0; i < t.chunk_len; ++i) sornet_tx_byte(link, t.chunk[i]);
  if (sornet_tx_finish(link) != kTxQueued) return -1;
  link.ctl.send_pending.store(1);
  t.last_offset = t.offset;
  return last ? kTxCodeLastSent : kTxCodeChunkSent;
}

// Reads the next chunk at the current offset; false when the file cannot be read.
bool next_chunk(sornet_link& link) {
  sornet_transfer_t& t = link.transfer;
  const ssize_t n = read_chunk(t.file.get(), t.chunk.data(), kTransferChunk);
  if (n < 0) {
    LOG_LINE(kModule, kLogLevelError, "SORNET: Error reading %s (%s)\n", t.path.data(), std::strerror(errno));
    t.chunk_len = 0;
    t.chunk_valid = false;
    return false;
  }
  t.chunk_len = static_cast<size_t>(n);
  t.chunk_valid = true;
  return true;
}

int start_file(sornet_link& link) {
  sornet_transfer_t& t = link.transfer;
  // Whatever an earlier file left in the chunk is never sent again.
  t.chunk_valid = false;
  t.chunk_len = 0;
  t.file.reset();
  new_transaction(link);
  t.offset = 0;
  t.last_offset = 0;
  compose_remote_name(link);
  const int fd = ::open(t.path.data(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    LOG_LINE(kModule, kLogLevelInfo, "SORNET: Error couldn't open %s for reading (%s)\n", t.path.data(),
             std::strerror(errno));
    return -1;
  }
  t.file.reset(fd);
  if (!next_chunk(link)) return -1;
  return send_chunk(link, true);
}

}  // namespace

void sornet_file_t::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

void sornet_start_activity(sornet_link& link, int what) {
  if (what == 1) {
    sornet_machine_event(link, link_event::kStartTransfer);
  } else if (what == static_cast<int>(kLinkClockSync)) {
    sornet_machine_event(link, link_event::kStartClockSync);
  }
}

int sornet_set_transfer_file(sornet_link& link, const char* path, const char* name) {
  sornet_transfer_t& t = link.transfer;
  if (strnlen(path, t.path.size()) >= t.path.size()) return -1;
  std::memcpy(t.path.data(), path, std::strlen(path) + 1);
  size_t n = strnlen(name, t.name.size() - 1);
  std::memcpy(t.name.data(), name, n);
  t.name[n] = '\0';
  return 1;
}

int sornet_file_step(sornet_link& link, int code) {
  sornet_transfer_t& t = link.transfer;
  switch (code) {
    case kTxCodeClose:
      t.file.reset();
      return kTxCodeDone;
    case kTxCodeResend:
      // Only the chunk of this transfer, under its own offset and transaction number.
      if (!t.chunk_valid) return -1;
      return send_chunk(link, t.offset == 0);
    case kTxCodeFull:
      // The machine counted this restart and gives a full datalogger up before this step.
      return start_file(link);
    case kTxCodeStart:
      return start_file(link);
    case kTxCodeChunkSent: {
      if (!t.chunk_valid || !t.file.is_open()) return -1;
      if (t.chunk_len > 0 && (t.offset / t.chunk_len) % 10 == 0) {
        LOG_LINE(kModule, kLogLevelInfo, "Sent %i bytes\n", static_cast<int>(t.offset));
      }
      t.offset += static_cast<uint32_t>(t.chunk_len);
      if (!next_chunk(link)) return -1;
      return send_chunk(link, false);
    }
    default:
      // Any other code (39 after close frames gave up) would send the next chunk under the last
      // one's offset: refused.
      return -1;
  }
}

uint16_t sornet_file_response(sornet_link& link) {
  const uint16_t judged = sornet_match_response(link);
  const auto& b = link.frame.body;
  const uint32_t offset = (uint32_t{b[1]} << 24) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 8) | b[4];
  // An answer that is not to the chunk sent last changes nothing; the time-out applies.
  if (judged != kDispatchResponse || offset != link.transfer.last_offset) return kDispatchNothing;
  sornet_machine_event(link, link_event::kAck, b[0]);
  return judged;
}
