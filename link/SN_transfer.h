// File transfer to the datalogger: the entry points the main loop, the dispatcher and the transfer
// worker call. Which step comes next is the link's state machine's to decide (link_machine.h).
#pragma once

#include <cstdint>

struct sornet_link;

// what = 1 starts a file transfer, 53 a clock synchronisation; other values do nothing.
void sornet_start_activity(sornet_link& link, int what);
// path and name, 256 bytes each: 1, or -1 when the path does not fit (nothing is copied then).
int sornet_set_transfer_file(sornet_link& link, const char* path, const char* name);
// One step of the transfer: the next transfer code, or -1 on failure.
int sornet_file_step(sornet_link& link, int code);
// The datalogger's acknowledgement of a chunk (type 156): a dispatch result.
uint16_t sornet_file_response(sornet_link& link);
