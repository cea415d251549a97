// Shared-record segments of system_server.
#include "common/shm_util.h"

#include <sys/ipc.h>
#include <sys/shm.h>

// Finds or creates a System V segment and maps it once its size is checked. shmget refuses an
// existing segment smaller than the size asked for, so the lookup is repeated with size 0, which
// accepts any size.
int shm_get_record(int key, size_t size) {
  int id = shmget(key, size, IPC_CREAT | 0660);
  if (id < 0) id = shmget(key, 0, 0);
  return id;
}

void* shm_attach_record(int shmid, size_t size) {
  shmid_ds ds{};
  if (shmctl(shmid, IPC_STAT, &ds) != 0 || ds.shm_segsz < size) return nullptr;
  void* p = shmat(shmid, nullptr, 0);
  return p == reinterpret_cast<void*>(-1) ? nullptr : p;
}
