// The simulated field datalogger: the far end of the camera's serial link, on the master side of a
// pty whose slave is the camera's /dev/ttyS1 (or /dev/ttyS0). Its own framing, written from the
// protocol, so that it also checks the camera's.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "peers/bus/line_watch.h"

namespace dl {

struct Header {
  uint8_t link_state = 10;
  uint16_t dst_phy = 0;
  uint8_t expect_more = 0;
  uint8_t priority = 0;
  uint16_t src_phy = 0;
  uint8_t hi_proto = 0;
  uint16_t dst_node = 0;
  uint8_t hop_count = 0;
  uint16_t src_node = 0;
  uint8_t msg_type = 0;
  uint8_t tran_nbr = 0;
};

struct Frame {
  std::vector<uint8_t> bytes;  // unquoted, signature bytes included
  bool signature_ok = false;
  Header header() const;       // full header decode (zero where the frame is short)
  std::vector<uint8_t> body() const;  // after the 10-byte header, before the signature
};

uint16_t signature(const uint8_t* p, size_t n, uint16_t seed = 0xAAAA);
// Signs and quotes frame bytes into wire bytes (sync, quoted bytes, sync).
std::vector<uint8_t> wire(std::vector<uint8_t> frame_bytes);
std::vector<uint8_t> encode_header(const Header& h);
// The header of a message between two nodes that are their own physical addresses, on the
// high-level protocol.
Header message_header(uint16_t from, uint16_t to, uint8_t msg_type, uint8_t tran_nbr = 0);

// Splits a byte stream into frames between sync bytes.
class Deframer {
 public:
  // Feeds bytes; complete frames (of at least 1 byte) are appended to out.
  void feed(const uint8_t* p, size_t n, std::vector<Frame>& out);

 private:
  bool in_frame_ = false;
  bool quoted_ = false;
  std::vector<uint8_t> cur_;
};

// A value for a set-variable message: its value code and the value bytes as sent.
struct SetValue {
  uint8_t code;
  std::vector<uint8_t> bytes;
  uint16_t count = 0;
};
// Parses "f:47.25" (code 18), "u:5" (code 3), "b:1" (code 1), "i:-3" (code 6), "s:text" (code 16),
// "S:text" (code 11, counted); nullopt when it does not parse.
std::optional<SetValue> parse_value(const std::string& text);

struct Options {
  uint16_t addr = 1;          // the datalogger's own node and physical address
  uint16_t camera = 2;        // the camera's node address
  uint16_t security = 0;      // security code sent in set-variable messages
  unsigned baud = 0;          // pace output to this line speed (0: as fast as the pty takes it)
  int64_t clock_offset = 0;   // seconds added to the host clock in clock answers
  bool answer_clock = true;
  bool answer_hello = true;
  bool corrupt_signature = false;  // every frame sent carries a wrong signature
  bool dribble = false;            // one byte at a time, 2 ms apart
  // File reception (file-send messages, type 28): files land in store_dir under the name sent,
  // first as NAME.part, renamed to NAME once every byte up to the last chunk is there.
  std::string store_dir;
  int drop_acks = 0;       // store the first N chunks but leave them unacknowledged
  int64_t drop_ack_at = -1;  // store the first chunk at this offset but leave it unacknowledged
  int silence = 0;         // ignore the first N file-send messages altogether
  int full_answers = 0;    // answer the first N file-send messages with "full or busy" (2)
  int error_code = 0;      // answer every file-send message with this code when not 0
  bool close_frame = false;  // acknowledge the last chunk with a close frame instead
  int close_mid = 0;       // answer the first N chunks past offset 0 that are not the last with a close frame
  int wrong_offset = 0;    // the first N acknowledgements name an offset 256 past the chunk's
  // A noisy line: per byte in either direction, the chance that it is flipped (one random bit),
  // dropped or sent twice; the seed makes a run repeatable.
  double noise_flip = 0;
  double noise_drop = 0;
  double noise_dup = 0;
  uint64_t noise_seed = 1;
  // Where the updating progress line of a file goes (none when null).
  FILE* progress = nullptr;
  // On a shared line (the simulated bus) at this speed, the datalogger keeps the line's rules
  // (sim/peers/bus/line_watch.h) as every node does: a reply at once inside the window the others
  // leave it, anything else in its turn (0: a line of its own, it talks when it likes).
  unsigned shared_line_baud = 0;
};

// What the noisy line did so far.
struct NoiseTally {
  uint64_t bytes = 0, flipped = 0, dropped = 0, duplicated = 0;
};

class Datalogger {
 public:
  Datalogger(int master_fd, Options opt);

  // Sends raw wire bytes (paced as configured).
  void send_wire(const std::vector<uint8_t>& w);
  // Sends a full frame with header h and body.
  void send(const Header& h, const std::vector<uint8_t>& body);
  void broadcast();
  void set_variable(const std::string& table, const std::string& name, const SetValue& v,
                    std::optional<uint16_t> security = std::nullopt);
  void request(uint8_t hi_proto, uint8_t type, const std::vector<uint8_t>& body);
  // The node that request, set_variable and the fault options address from now on.
  void set_camera(uint16_t node) { opt_.camera = node; }
  // Changes while running, for a long life on one line: the cable out (nothing passes either
  // way) or back, the noise's rates, the clock's offset.
  void set_unplugged(bool out) { unplugged_ = out; }
  void set_noise(double flip, double drop, double dup) {
    opt_.noise_flip = flip;
    opt_.noise_drop = drop;
    opt_.noise_dup = dup;
  }
  void set_clock_offset(int64_t seconds) { opt_.clock_offset = seconds; }

  // Reads what arrives for at most timeout and handles each frame (answers hellos and clock
  // requests as configured); returns the frames received.
  std::vector<Frame> pump(std::chrono::milliseconds timeout);
  // Pumps until pred accepts a frame or the deadline passes; the accepted frame or nullopt.
  std::optional<Frame> wait_for(const std::function<bool(const Frame&)>& pred,
                                std::chrono::milliseconds timeout);
  // Broadcasts every interval until the camera's hello request arrives (and is answered).
  bool handshake(std::chrono::milliseconds timeout,
                 std::chrono::milliseconds interval = std::chrono::milliseconds(500));

  // One line per event, e.g. "rx hello-request tran=10"; for the program's output.
  std::function<void(const std::string&)> on_event;
  // Seconds since 1990 that the next clock answer carries.
  uint32_t clock_seconds() const;
  const NoiseTally& noise() const { return tally_; }
  // Files stored complete so far.
  unsigned files_complete() const { return files_complete_; }
  // The nodes that answered a broadcast with a hello request, in address order.
  const std::set<uint16_t>& hello_table() const { return hello_nodes_; }

 private:
  using Clock = std::chrono::steady_clock;
  void handle(const Frame& f);
  void receive_file(const Header& h, const std::vector<uint8_t>& body);
  // One file on its way from one node: several nodes send at once, each its own file, and a
  // restart (a new transaction number from offset 0) begins the node's file afresh.
  struct PartFile {
    int fd = -1;
    PartFile() = default;
    PartFile(PartFile&& o) noexcept : fd(o.fd) { o.fd = -1; }
    PartFile& operator=(PartFile&& o) noexcept;
    ~PartFile();
    void reset(int f = -1);
  };
  struct RxFile {
    std::string name;
    uint8_t tran = 0;
    PartFile part;
    uint64_t whole_to = 0;  // how far the file is whole from offset 0
    bool broken = false;
    Clock::time_point start{}, last_progress{};
  };
  void store_chunk(RxFile& f, uint32_t offset, const uint8_t* data, size_t len, bool last);
  void show_progress(const RxFile& f, bool final);
  void close_frame_to(uint16_t phy);
  // Applies the line's noise to bytes in place.
  void spoil(std::vector<uint8_t>& bytes);
  void event(const std::string& s);
  // On a shared line, waits until the line's rules let the frame w go (at most a second); what
  // arrives meanwhile is kept for the next pump.
  void wait_for_line(const std::vector<uint8_t>& w);
  void heard(const uint8_t* p, size_t n);
  int fd_;
  Options opt_;
  bool unplugged_ = false;
  Deframer deframer_;
  uint8_t tran_ = 0;
  std::map<uint16_t, RxFile> files_;  // by source node
  std::set<uint16_t> hello_nodes_;
  std::vector<uint8_t> held_;  // bytes read while waiting for the line
  std::optional<busline::LineWatch> line_;
  unsigned files_complete_ = 0;
  // Line pacing, on an absolute schedule: when each direction of the simulated line is free again,
  // and while frames are handled, when the last of them arrived (their answers start on the line
  // then, however late this program woke up to send them).
  Clock::duration line_time(size_t bytes) const;
  Clock::time_point tx_free_{}, rx_free_{};
  std::optional<Clock::time_point> answer_from_;
  std::mt19937_64 rng_;
  std::mt19937_64 line_rng_{std::random_device{}()};  // the line's back-off, not the seeded noise
  NoiseTally tally_;
};

// Opens a pty pair with the slave in raw mode; the slave's path in slave_path. Master or -1.
int open_pty(std::string& slave_path, int& slave_fd);

}  // namespace dl
