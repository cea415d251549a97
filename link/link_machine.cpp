// The link's state machine: the transition function, the names of its states, its diagram, and the
// one writer of the words it mirrors.
#include "link/link_machine.h"

#include <array>
#include <set>
#include <vector>

#include "common/logger.h"
#include "link/SN_frame.h"
#include "link/SN_process.h"
#include "link/SN_transfer.h"
#include "link/SORNET_Buffer.h"
#include "link/sornet_state.h"
#include "link/sornet_worker.h"

namespace {

// The activity ends: the status for the worker, and nothing left awaited.
link_machine_t ended(link_machine_t n, int32_t status) {
  n.activity = kLinkIdle;
  n.status = status;
  n.awaiting = false;
  return n;
}

// A transfer given up: its file closed, nothing of it left queued.
link_transition abort_transfer(const link_machine_t& s, int32_t status) {
  link_transition t{ended(s, status), kDoDiscard | kDoCloseFile, link_log::kSendError, s.code};
  t.next.code = 0;
  t.next.errors = 0;
  return t;
}

// The transfer's next step, once the link is free for it.
link_transition transfer_step(const link_machine_t& s) {
  link_machine_t n = s;
  if (s.code == kTxCodeDone) return {ended(n, kTxStatusDone), kDoCloseFile};
  if (s.code == kTxCodeError) ++n.errors;
  if (s.code == kTxCodeFull && s.restarts >= kMaxFileRestarts) return abort_transfer(n, kTxStatusLoggerFull);
  if (n.errors > kMaxErrorAnswers) return abort_transfer(n, kTxStatusFailed);
  if (s.code == kTxCodeFull) ++n.restarts;
  return {n, kDoFileStep};
}

}  // namespace

link_transition link_next(const link_machine_t& s, link_event e, int32_t arg) {
  link_machine_t n = s;
  const bool transfer = s.activity == kLinkFileTransfer;
  switch (e) {
    case link_event::kRequestTaken:
      n.hello = 1;
      return {n};
    case link_event::kHelloAnswer:
      if (s.hello == 1) n.hello = 2;
      return {n};
    case link_event::kReported:
      n.hello = 0;
      return {n};

    case link_event::kStartTransfer:
      n.activity = kLinkFileTransfer;
      n.code = kTxCodeStart;
      n.status = kTxStatusRunning;
      n.errors = 0;
      n.restarts = 0;
      return {n};
    case link_event::kStartClockSync:
      n.activity = kLinkClockSync;
      n.code = static_cast<int32_t>(kLinkClockSync);
      return {n};

    case link_event::kLinkFree:
      if (transfer) return transfer_step(s);
      if (s.activity == kLinkClockSync) {
        n.awaiting = true;
        return {n, kDoClockRequest | kDoArmResponse};
      }
      // Between activities: the restart a committed change asked for.
      return {n, (s.flags & kFlagRestartWhenIdle) != 0 ? kDoRestart : kDoNothing};
    case link_event::kStepTaken:
      n.code = arg;
      n.awaiting = true;
      return {n, kDoArmResponse};
    case link_event::kStepFailed:
      // A step that cannot go on fails the file: nothing stale is ever sent under its offset.
      return abort_transfer(s, kTxStatusFailed);

    case link_event::kAck:
      if (arg == kAckAccepted) {
        n.errors = 0;
        return {n};
      }
      if (arg == kAckFull) {
        n.code = kTxCodeFull;
        return {n, kDoNothing, link_log::kLoggerFull};
      }
      n.code = kTxCodeError;
      n.errors = kMaxErrorAnswers + 1;  // the next step gives up
      return {n, kDoNothing, link_log::kResponseCode, arg};
    case link_event::kResponse:
      if (!transfer) n.activity = kLinkIdle;
      n.awaiting = false;
      n.timeouts = 0;
      if (transfer && s.code == kTxCodeLastSent) n.code = kTxCodeDone;
      return {n};
    case link_event::kCloseFrame: {
      link_log log = link_log::kNone;
      if (transfer) {
        if (s.code == kTxCodeDone) {
          // After the last chunk's acknowledgement it only confirms the end.
        } else if (s.code == kTxCodeLastSent) {
          n.code = kTxCodeDone;
          log = link_log::kCompleted;
        } else if (s.restarts < kMaxFileRestarts) {
          ++n.restarts;
          n.code = kTxCodeStart;
          log = link_log::kRestartFile;
        } else {
          n.code = kTxCodeError;
          log = link_log::kDownloadError;
        }
      }
      // It answers a chunk, never a clock request.
      if (s.activity != kLinkClockSync) n.awaiting = false;
      return {n, kDoNothing, log};
    }
    case link_event::kResponseTimeout:
      n.timeouts = s.timeouts + 1;
      if (n.timeouts >= kMaxTimeouts) {
        link_transition t{ended(n, kTxStatusFailed), kDoLogTimeout | kDoDiscard | kDoCloseFile, link_log::kTimedOut};
        t.next.timeouts = 0;
        t.next.code = 0;
        return t;
      }
      if (transfer) {
        n.code = kTxCodeResend;
        return {n, kDoLogTimeout | kDoDiscard | kDoFileStep, link_log::kResend};
      }
      // Any other request is built anew once the link is free.
      n.awaiting = false;
      return {n, kDoLogTimeout | kDoDiscard | kDoArmResponse, link_log::kResendPacket};

    case link_event::kPleaseWait:
      n.holding = true;
      return {n, kDoArmResponse};
    case link_event::kPleaseWaitEnd:
      n.holding = false;
      return {n};

    case link_event::kPeriodMessage:
      n.flags |= kFlagConfigPeriod;
      return {n};
    case link_event::kClockSetting:
      n.flags |= kFlagClockChanged;
      return {n};
    case link_event::kClockInformed:
      n.flags &= ~kFlagClockChanged;
      return {n};
    case link_event::kCommit:
      // The period ends; the restart waits until no activity runs and no request is in hand.
      n.flags = kFlagRestartWhenIdle;
      return {n};
    case link_event::kPeriodClose:
    case link_event::kPeriodTimeout:
      // Unsaved changes go, a committed change's restart stays due: the datalogger was told.
      n.flags &= ~(kFlagConfigPeriod | kFlagClockChanged);
      return {n};

    case link_event::kStop:
      n.stopping = true;
      n.holding = false;
      return {n};
  }
  return {n};
}

link_state_name link_state_of(const link_machine_t& s) {
  if (s.stopping) return link_state_name::kStopping;
  if (s.holding) return link_state_name::kPleaseWait;
  if (s.activity == kLinkFileTransfer) {
    switch (s.code) {
      case kTxCodeChunkSent: return link_state_name::kTransferChunk;
      case kTxCodeResend: return link_state_name::kTransferResend;
      case kTxCodeLastSent: return link_state_name::kTransferLast;
      case kTxCodeDone: return link_state_name::kTransferDone;
      case kTxCodeError: return link_state_name::kTransferError;
      case kTxCodeFull: return link_state_name::kTransferFull;
      default: return link_state_name::kTransferStart;
    }
  }
  if (s.activity == kLinkClockSync) return link_state_name::kClockSync;
  if (s.flags & kFlagConfigPeriod) return link_state_name::kConfigPeriod;
  if (s.flags & kFlagRestartWhenIdle) return link_state_name::kRestartPending;
  if (s.hello == 1) return link_state_name::kHello;
  return link_state_name::kIdle;
}

const char* link_state_text(link_state_name n) {
  static constexpr std::array<const char*, 14> kText = {
      "idle",           "hello",          "transfer.start", "transfer.chunk", "transfer.resend",
      "transfer.last",  "transfer.done",  "transfer.error", "transfer.full",  "clock_sync",
      "config_period",  "please_wait",    "restart_pending", "stopping"};
  return kText[static_cast<size_t>(n)];
}

const char* link_event_text(link_event e) {
  static constexpr std::array<const char*, kLinkEventCount> kText = {
      "request_taken", "hello_answer",   "reported",       "start_transfer", "start_clock_sync",
      "link_free",     "step_taken",     "step_failed",    "ack",            "response",
      "close_frame",   "response_timeout", "please_wait",  "please_wait_end", "period_message",
      "clock_setting", "clock_informed", "commit",         "period_close",   "period_timeout",
      "stop"};
  return kText[static_cast<size_t>(e)];
}

bool link_event_possible(const link_machine_t& s, link_event e) {
  const bool transfer = s.activity == kLinkFileTransfer;
  const bool period = (s.flags & kFlagConfigPeriod) != 0;
  if (s.stopping) return false;
  switch (e) {
    case link_event::kRequestTaken: return s.hello == 0 && s.activity == kLinkIdle;
    case link_event::kHelloAnswer: return s.hello == 1;
    case link_event::kReported: return s.hello != 0 && s.activity == kLinkIdle;
    case link_event::kStartTransfer:
    case link_event::kStartClockSync: return s.hello != 0 && s.activity == kLinkIdle && !period && !s.awaiting;
    case link_event::kLinkFree: return !s.awaiting && !s.holding && (!period || transfer);
    case link_event::kStepTaken:
    case link_event::kStepFailed: return false;  // only as the end of a file step, which link_next does not run
    case link_event::kAck: return transfer && s.awaiting;
    case link_event::kResponse: return s.awaiting;
    case link_event::kResponseTimeout: return s.awaiting && !s.holding;
    case link_event::kPleaseWait: return !s.holding;
    case link_event::kPleaseWaitEnd: return s.holding;
    case link_event::kClockSetting:
    case link_event::kClockInformed: return period;
    case link_event::kCommit:
    case link_event::kPeriodClose:
    case link_event::kPeriodTimeout: return period;
    default: return true;
  }
}

std::array<std::string, 4> link_region_states(const link_machine_t& s) {
  std::string activity;
  if (s.stopping) {
    activity = "stopping";
  } else if (s.holding) {
    activity = "please_wait";
  } else if (s.activity == kLinkFileTransfer || s.activity == kLinkClockSync) {
    link_machine_t plain = s;
    plain.flags = 0;
    plain.hello = 0;
    activity = link_state_text(link_state_of(plain));
  } else {
    activity = "idle";
  }
  return {"activity: " + activity,
          std::string("request: ") + (s.hello == 0 ? "none" : s.hello == 1 ? "hello_awaited" : "hello_answered"),
          std::string("period: ") + ((s.flags & kFlagConfigPeriod) ? "open" : "closed"),
          std::string("restart: ") + ((s.flags & kFlagRestartWhenIdle) ? "pending" : "none")};
}

std::string link_machine_diagram() {
  // Every possible event from every state reached from idle. Events come as the main loop feeds
  // them: an acknowledgement, and a close frame that answers a chunk, are followed by the end of
  // the wait in the same frame turn; a file step's outcome (a full chunk, the last one, a failure)
  // follows the event that asked for it. Counters are held to the values that change what comes
  // next, so exploring ends.
  struct Input {
    link_event e;
    int32_t arg;
    std::string label;
  };
  std::vector<Input> inputs;
  for (int k = 0; k < kLinkEventCount; ++k) {
    const auto e = static_cast<link_event>(k);
    if (e == link_event::kAck) {
      inputs.push_back({e, kAckAccepted, "ack(accepted)"});
      inputs.push_back({e, kAckFull, "ack(full)"});
      inputs.push_back({e, 1, "ack(error)"});
    } else if (e != link_event::kStepTaken && e != link_event::kStepFailed && e != link_event::kResponse) {
      inputs.push_back({e, 1, link_event_text(e)});
    }
  }
  inputs.push_back({link_event::kResponse, 0, "response"});
  struct Step {
    int32_t result;  // the file step's next code, -1 when it failed
    const char* label;
  };
  static constexpr Step kSteps[] = {{kTxCodeChunkSent, "chunk"}, {kTxCodeLastSent, "last"}, {-1, "failed"}};
  auto clamp = [](link_machine_t m) {
    if (m.timeouts > 1) m.timeouts = kMaxTimeouts - 1;
    if (m.restarts > 1) m.restarts = kMaxFileRestarts;
    if (m.errors > kMaxErrorAnswers + 1) m.errors = kMaxErrorAnswers + 1;
    return m;
  };
  auto key = [](const link_machine_t& m) {
    return std::array<int64_t, 11>{m.activity, m.code,  m.status, m.awaiting, m.timeouts, m.restarts,
                                   m.errors,   m.flags, m.hello,  m.holding,  m.stopping};
  };
  std::set<std::array<int64_t, 11>> seen;
  std::vector<link_machine_t> todo{link_machine_t{}};
  std::set<std::string> lines;
  auto edge = [&](const link_machine_t& from, const link_machine_t& to, const std::string& label) {
    const auto a = link_region_states(from), b = link_region_states(to);
    for (size_t r = 0; r < a.size(); ++r) {
      if (a[r] == b[r]) continue;
      const size_t colon = b[r].find(':');
      lines.insert(a[r] + " --" + label + "--> " + b[r].substr(colon + 2));
    }
    todo.push_back(clamp(to));
  };
  while (!todo.empty()) {
    const link_machine_t s = todo.back();
    todo.pop_back();
    if (!seen.insert(key(s)).second) continue;
    for (const Input& in : inputs) {
      if (!link_event_possible(s, in.e)) continue;
      link_transition t = link_next(s, in.e, in.arg);
      const bool answers = in.e == link_event::kAck ||
                           (in.e == link_event::kCloseFrame && s.awaiting && s.activity != kLinkClockSync);
      if (answers) t.next = link_next(t.next, link_event::kResponse).next;
      if (t.actions & kDoRestart) lines.insert(link_region_states(s)[3] + " --" + in.label + "--> (restarted)");
      if (!(t.actions & kDoFileStep)) {
        edge(s, t.next, in.label);
        continue;
      }
      for (const Step& st : kSteps) {
        // A resend sends the chunk in hand again: it is the last one again, or a full one again.
        const bool resend = t.next.code == kTxCodeResend;
        if (resend && st.result >= 0 && st.result != (s.code == kTxCodeLastSent ? kTxCodeLastSent : kTxCodeChunkSent)) continue;
        const link_event done = st.result < 0 ? link_event::kStepFailed : link_event::kStepTaken;
        edge(s, link_next(t.next, done, st.result).next, in.label + "+step(" + st.label + ")");
      }
    }
  }
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

link_machine_t sornet_machine_load(const sornet_link& link) {
  const sornet_control_t& c = link.ctl;
  link_machine_t m;
  m.activity = c.link_state.load();
  m.code = c.transfer_code.load();
  m.status = c.transfer_status.load();
  m.awaiting = c.waiting.load() != 0;
  m.timeouts = c.resend_count.load();
  m.restarts = c.restart_count.load();
  m.errors = c.error_count.load();
  m.flags = c.link_flags.load();
  m.hello = c.hello.load();
  m.holding = c.holding.load() != 0;
  m.stopping = c.stop.load() != 0 || sornet_stopping(link);
  return m;
}

void sornet_machine_store(sornet_link& link, const link_machine_t& a, const link_machine_t& b) {
  sornet_control_t& c = link.ctl;
  if (a.code != b.code) c.transfer_code.store(b.code);
  if (a.awaiting != b.awaiting) c.waiting.store(b.awaiting ? 1 : 0);
  if (a.timeouts != b.timeouts) c.resend_count.store(b.timeouts);
  if (a.restarts != b.restarts) c.restart_count.store(b.restarts);
  if (a.errors != b.errors) c.error_count.store(b.errors);
  if (a.flags != b.flags) c.link_flags.store(b.flags);
  if (a.holding != b.holding) c.holding.store(b.holding ? 1 : 0);
  if (a.stopping != b.stopping && b.stopping) c.stop.store(1);
  if (a.hello != b.hello) {
    // The worker may have moved on meanwhile (reported): only the word it left is changed.
    uint8_t was = a.hello;
    c.hello.compare_exchange_strong(was, b.hello);
  }
  // Last, in this order: the worker reads the status as soon as the link state says the activity
  // ended, and starts an activity only once it has.
  if (a.status != b.status) c.transfer_status.store(b.status);
  if (a.activity != b.activity) c.link_state.store(b.activity);
}

link_transition sornet_machine_event(sornet_link& link, link_event e, int32_t arg) {
  const link_machine_t before = sornet_machine_load(link);
  const link_transition t = link_next(before, e, arg);
  sornet_log_transition(link, t);
  if (t.actions & kDoLogTimeout) sornet_log_timeout(link);
  if (t.actions & kDoDiscard) {
    sornet_tx_discard(link);
    link.ctl.send_pending.store(0);
  }
  if (t.actions & kDoCloseFile) sornet_file_step(link, kTxCodeClose);
  sornet_machine_store(link, before, t.next);
  if (t.actions & kDoClockRequest) sornet_clock_request(link);
  if (t.actions & kDoArmResponse) {
    sornet_timer_start(link, e == link_event::kPleaseWait ? static_cast<unsigned>(arg) + 2 : sornet_response_timeout(link));
  }
  if (t.actions & kDoFileStep) {
    const int next = sornet_file_step(link, t.next.code);
    sornet_machine_event(link, next < 0 ? link_event::kStepFailed : link_event::kStepTaken, next);
  }
  if ((t.actions & (kDoClockRequest | kDoFileStep)) && sornet_tx_queued(link) > 0) Send_MSG(link, link.com_port.load());
  if (t.actions & kDoRestart) {
    // Ordered against the worker's taking of a request: whichever moves the gate first wins.
    uint32_t open = kGateOpen;
    if (link.ctl.request_gate.compare_exchange_strong(open, kGateClosed)) sornet_restart(link);
  }
  return t;
}
