// Open-or-create, send and remove for System V message queues.
#pragma once

#include <cstddef>

// The queue with this key, created with permissions 0666 when absent; negative on failure.
int Msg_Creat(int key);
// Sends a queue record of `size` bytes counting its leading type field (sizeof the record), waiting
// for room; the queue receives the body after the type. Returns msgsnd's result.
int Msg_Send(int qid, const void* record, size_t size);
// Removes the queue; always 0.
int Msg_Kill(int qid);
