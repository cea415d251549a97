// The link protocol's numbers, named once: frame link states, message types per high-level
// protocol, the file transfer's codes and statuses, and the statuses reported to system_server.
// The product code and its tests use these; the simulated datalogger keeps numbers of its own, so
// that it stays an independent check of them.
#pragma once

#include <cstdint>

// Link-state codes of a frame's first nibble.
inline constexpr uint32_t kWireBroadcast = 8;       // to 0xFFF; to another address a full frame
inline constexpr uint32_t kWireLinkFrame = 9;        // a 4-byte link frame
inline constexpr uint32_t kWireFull = 10;            // every full frame the camera sends
inline constexpr uint32_t kWireClose = 11;           // the datalogger ends (or restarts) a transfer
inline constexpr uint32_t kWireShort = 15;           // a 3-byte header, configuration only

// High-level protocol codes of a full header.
inline constexpr uint32_t kProtoLinkControl = 0;
inline constexpr uint32_t kProtoApplication = 1;

// Message types of link control (protocol 0).
namespace link_msg {
inline constexpr uint32_t kDescriptionRequest = 7;  // asks for the device description
inline constexpr uint32_t kIgnored8 = 8;            // received and ignored
inline constexpr uint32_t kHelloRequest = 9;        // in: answered; out: after a broadcast
inline constexpr uint32_t kIgnored13 = 13;          // received and ignored
inline constexpr uint32_t kPing = 23;               // answered with kPingReply and one 0 byte
inline constexpr uint32_t kIgnored129 = 129;        // received and ignored
inline constexpr uint32_t kDescription = 135;       // the device description text
inline constexpr uint32_t kIgnored136 = 136;        // received and ignored
inline constexpr uint32_t kHelloResponse = 137;     // answer to a hello request, either way
inline constexpr uint32_t kPingReply = 151;         // answer to kPing
}  // namespace link_msg

// Message types of the application protocol (1).
namespace app_msg {
inline constexpr uint32_t kClockRequest = 23;   // out: the datalogger's time, please
inline constexpr uint32_t kSetVariable = 27;    // in: a value for the table "Public"
inline constexpr uint32_t kFileSend = 28;       // out: one chunk of a file
inline constexpr uint32_t kJudgedOnly = 150;    // in: judged as a response, nothing more
inline constexpr uint32_t kClockAnswer = 151;   // in: result byte and seconds since 1990
inline constexpr uint32_t kSetVariableReply = 155;  // out: the set-variable result byte
inline constexpr uint32_t kFileAck = 156;       // in: a chunk's acknowledgement (code, offset)
inline constexpr uint32_t kPleaseWait = 161;    // in: hold every request for N seconds
}  // namespace app_msg

// Acknowledgement codes of a file chunk.
inline constexpr uint8_t kAckAccepted = 0;
inline constexpr uint8_t kAckFull = 2;  // full or busy; any other code is an error

// Link state word: what the link is doing for the worker.
inline constexpr uint32_t kLinkIdle = 0;
inline constexpr uint32_t kLinkFileTransfer = 32;
inline constexpr uint32_t kLinkClockSync = 53;

// Transfer status word: the outcome of the current transfer, read by the worker.
inline constexpr int32_t kTxStatusNone = 0;
inline constexpr int32_t kTxStatusRunning = 1;
inline constexpr int32_t kTxStatusDone = 2;
inline constexpr int32_t kTxStatusFailed = 3;
inline constexpr int32_t kTxStatusLoggerFull = 4;

// Transfer codes (the file-transfer step word).
inline constexpr int32_t kTxCodeStart = 33;     // send the file from offset 0, new transaction
inline constexpr int32_t kTxCodeChunkSent = 34; // a full chunk is out, its acknowledgement awaited
inline constexpr int32_t kTxCodeResend = 35;    // send the current chunk again, same transaction
inline constexpr int32_t kTxCodeLastSent = 36;  // the last (short) chunk is out
inline constexpr int32_t kTxCodeDone = 37;      // the last chunk was acknowledged
inline constexpr int32_t kTxCodeClose = 38;     // close the file (a request; answers kTxCodeDone)
inline constexpr int32_t kTxCodeError = 39;     // the datalogger answered with an error
inline constexpr int32_t kTxCodeFull = 40;      // the datalogger is full or busy

// Statuses the worker reports to system_server, one per request.
namespace tx_report {
inline constexpr int kNoRequest = -1;        // semaphore wait failed, or no path or name
inline constexpr int kSent = 0;              // transferred (and the clock synchronised if asked)
inline constexpr int kLinkBusy = 1;          // the link was not idle for 2 minutes before it
inline constexpr int kNoFile = 3;            // the file's status could not be read
inline constexpr int kNotHandedOver = 4;     // the file information was not taken in 2 minutes
inline constexpr int kFailed = 5;            // the transfer failed or overran its time limit
inline constexpr int kClockSyncFailed = 6;   // the clock synchronisation after it did not finish
inline constexpr int kLoggerFull = 9;        // the datalogger is full
}  // namespace tx_report
