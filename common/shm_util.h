// Shared-record segments of system_server: create-if-absent, else open whatever its size.
#pragma once

#include <cstddef>

// The segment id, or -1. Created with permissions 0660 when absent.
int shm_get_record(int key, size_t size);
// Attaches the segment read-write; null when it cannot be attached or is smaller than `size`, so
// that no field of the record lies outside the mapping.
void* shm_attach_record(int shmid, size_t size);
