// The link's activities as one explicit state machine.
//
// What the problem is: the main loop, the dispatcher, the file transfer and the worker all change
// what the link is doing, and the worker reads it from another thread. Decided in many places,
// the same ending was written out three times and one event could undo another's work (a close
// frame after the last acknowledgement restarted the file; a period's end dropped a commit's
// restart). So one pure function, link_next, decides every transition from the machine's record
// and one event. It reads no clock (a timer's run-out is an event), no port and no file: what is
// to be done is returned as actions, which sornet_machine_event carries out.
//
// The record is three regions side by side: the activity (idle, hello, transfer and its steps,
// clock synchronisation, please-wait, stopping), the configuration period (open or not) and the
// restart (due or not). link_state_of names the state a reader sees; docs/ARCHITECTURE.md draws
// the transitions between those names, and a test checks the drawing against this function.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "link/link_protocol.h"

struct sornet_link;

// Close frames, or full answers, that restart a transfer before it is given up.
inline constexpr uint32_t kMaxFileRestarts = 5;
// Error answers counted before the next step gives the transfer up.
inline constexpr uint32_t kMaxErrorAnswers = 4;
// Time-outs of one request before it is given up (the first sending and five resends).
inline constexpr uint32_t kMaxTimeouts = 6;

// The machine's record. Each field mirrors one word of sornet_control_t (sornet_state.h), where
// the writers and readers of each are documented.
struct link_machine_t {
  uint32_t activity = kLinkIdle;  // kLinkIdle, kLinkFileTransfer, kLinkClockSync
  int32_t code = 0;               // transfer code (kTxCode*), 53 in a clock synchronisation
  int32_t status = kTxStatusNone;
  bool awaiting = false;          // a request of ours is out, its answer awaited
  uint32_t timeouts = 0;          // response time-outs since the last answer
  uint32_t restarts = 0;          // restarts of the file (close frames, full answers)
  uint32_t errors = 0;            // error answers
  uint32_t flags = 0;             // kFlagConfigPeriod, kFlagRestartWhenIdle, kFlagClockChanged
  uint8_t hello = 0;              // the worker's hello word: 0 no request, 1 in hand, 2 answered
  bool holding = false;           // in a please-wait
  bool stopping = false;          // SIGTERM or SIGINT seen
};

enum class link_event : uint8_t {
  kRequestTaken,     // worker: a transfer request is in hand
  kHelloAnswer,      // a hello response was recognised
  kReported,         // worker: the request's status was reported
  kStartTransfer,    // worker: send the file handed over
  kStartClockSync,   // worker: ask the datalogger for its time
  kLinkFree,         // loop: nothing queued or awaited; no period open unless a transfer runs
  kStepTaken,        // the step queued its chunk; arg = the transfer code it left
  kStepFailed,       // the step could not open, read or queue the file
  kAck,              // the awaited chunk acknowledgement; arg = its answer code
  kResponse,         // an awaited response (arrived through the frame pass)
  kCloseFrame,       // a close frame for this node
  kResponseTimeout,  // the response timer ran out while an answer was awaited
  kPleaseWait,       // the datalogger asks to wait; arg = seconds
  kPleaseWaitEnd,    // the wait is over
  kPeriodMessage,    // a configuration message was answered
  kClockSetting,     // a date setting was written in the period
  kClockInformed,    // system_server was told the new date
  kCommit,           // the period's changes were saved
  kPeriodClose,      // close action: the period ends without saving
  kPeriodTimeout,    // the period's timer ran out: likewise
  kStop,             // SIGTERM or SIGINT
};
inline constexpr int kLinkEventCount = static_cast<int>(link_event::kStop) + 1;

// What the main loop does for a transition, in this order.
enum link_action : uint32_t {
  kDoNothing = 0,
  kDoLogTimeout = 1u << 0,     // "Wait for response timeout" and the unread bytes
  kDoDiscard = 1u << 1,        // drop what is queued
  kDoCloseFile = 1u << 2,      // close the transfer's file
  kDoFileStep = 1u << 3,       // run the file step of next.code, then kStepTaken or kStepFailed
  kDoClockRequest = 1u << 4,   // queue the clock request
  kDoArmResponse = 1u << 5,    // arm the response timer (comm delay + 3 s, or the please-wait + 2 s)
  kDoRestart = 1u << 6,        // restart the daemon once the request gate closes
};

// The log line a transition writes, if any; its text is fixed by the operators' tools.
enum class link_log : uint8_t {
  kNone,
  kCompleted,       // "File download completed"
  kRestartFile,     // "File download restart"
  kDownloadError,   // "File download error"
  kLoggerFull,      // "Remote logger full/busy"
  kResponseCode,    // "File download response code %i" (arg)
  kSendError,       // "Error sending file %i" (the code)
  kTimedOut,        // "File transfer timed out"
  kResend,          // "Resend file packet" and "**Resending a Packet"
  kResendPacket,    // "**Resending a Packet"
};

struct link_transition {
  link_machine_t next;
  uint32_t actions = kDoNothing;
  link_log log = link_log::kNone;
  int32_t log_arg = 0;
};

// The one place that decides a transition: from state s on event e (with its argument).
link_transition link_next(const link_machine_t& s, link_event e, int32_t arg = 0);

// The named states a reader sees (the diagram's boxes).
enum class link_state_name : uint8_t {
  kIdle,
  kHello,
  kTransferStart,     // the file is to be sent from offset 0
  kTransferChunk,     // a full chunk is out, its acknowledgement awaited
  kTransferResend,    // the current chunk is to be sent again
  kTransferLast,      // the last chunk is out
  kTransferDone,      // the last chunk was acknowledged
  kTransferError,     // an error answer came
  kTransferFull,      // the datalogger is full or busy
  kClockSync,
  kConfigPeriod,
  kPleaseWait,
  kRestartPending,
  kStopping,
};
link_state_name link_state_of(const link_machine_t& s);
const char* link_state_text(link_state_name n);
const char* link_event_text(link_event e);

// Whether e can come in state s, as the main loop and the worker keep it (an acknowledgement only
// while a chunk is awaited, a start only on an idle link, a file step's outcome only after it).
bool link_event_possible(const link_machine_t& s, link_event e);
// The state of each region, as "region: state": the activity, the worker's request, the
// configuration period and the restart.
std::array<std::string, 4> link_region_states(const link_machine_t& s);
// The diagram of the machine, one "region: from --event--> to" line per change of a region's
// state, explored from idle over every possible event; docs/ARCHITECTURE.md holds it.
std::string link_machine_diagram();

// The machine's record as the link's words hold it, and the one writer of them: fields that
// changed are stored, the transfer status before the link state, since the worker reads the
// status as soon as it sees the link state back at idle.
link_machine_t sornet_machine_load(const sornet_link& link);
void sornet_machine_store(sornet_link& link, const link_machine_t& before, const link_machine_t& after);
// Decides e on the link's words and carries out its actions; the transition taken.
link_transition sornet_machine_event(sornet_link& link, link_event e, int32_t arg = 0);
