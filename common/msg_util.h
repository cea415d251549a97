// Open-or-create, send and remove for System V message queues.
#pragma once

#include <cstddef>

// The queue with this key, created with permissions 0666 when absent; negative on failure.
int Msg_Creat(int key);
// Sends a record of `size` bytes as the target counts them, with a 4-byte leading type (kSysMsgSize,
// kSornetMsgSize), waiting for room: the queue gets the size - 4 bytes of body after the type,
// whatever the width of the host's long. Returns msgsnd's result.
int Msg_Send(int qid, const void* record, size_t size);
// Removes the queue; always 0.
int Msg_Kill(int qid);
