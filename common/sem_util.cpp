// Process-local mutex behind an opaque handle.
#include "common/sem_util.h"

#include <pthread.h>

#include <cstring>
#include <new>

#include "common/logger.h"

// Wraps a heap-allocated pthread mutex so that callers hold nothing but a pointer. Sem_Creat comes
// first and Sem_kill last; between them Sem_lock and Sem_unlock are paired on the same handle. The
// mutex has default attributes, so a thread must not lock it again while it already holds it.
struct SemLock {
  pthread_mutex_t mutex;
};

SemHandl_t Sem_Creat() {
  auto* h = new (std::nothrow) SemLock;
  if (h == nullptr) {
    LOG_LINE("sem_util", kLogLevelError, "Not enough memory!!\n\n");
    return nullptr;
  }
  if (pthread_mutex_init(&h->mutex, nullptr) != 0) {
    LOG_LINE("sem_util", kLogLevelError, "Sem_Creat init faill!!\n\n");
    delete h;
    return nullptr;
  }
  return h;
}

int Sem_lock(SemHandl_t handle) {
  if (handle == nullptr) {
    LOG_LINE("sem_util", kLogLevelError, "Invalid Semaphore handler\n\n");
    return -1;
  }
  pthread_mutex_lock(&handle->mutex);
  return 0;
}

int Sem_unlock(SemHandl_t handle) {
  if (handle == nullptr) {
    LOG_LINE("sem_util", kLogLevelError, "Invalid Semaphore handler\n\n");
    return -1;
  }
  pthread_mutex_unlock(&handle->mutex);
  return 0;
}

int Sem_kill(SemHandl_t handle) {
  if (handle == nullptr) {
    LOG_LINE("sem_util", kLogLevelError, "Invalid Semaphore handler\n\n");
    return -1;
  }
  int rc = pthread_mutex_destroy(&handle->mutex);
  if (rc != 0) LOG_LINE("sem_util", kLogLevelError, "Sem_kill faill!! (error: %s)\n\n", std::strerror(rc));
  // Runs whether or not the destroy succeeded, so the handle is gone after this call and must not
  // be passed to any of these functions again.
  delete handle;
  return 0;
}
