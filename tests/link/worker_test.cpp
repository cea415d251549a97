// The transfer worker against a restart of the daemon: its named semaphores live in a private IPC
// namespace, so a request posted here reaches only this worker.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <semaphore.h>

#include <chrono>
#include <thread>

#include "link/sornet_worker.h"
#include "link_test_util.h"

using namespace link_test;

namespace {

int sem_value(const char* name) {
  sem_t* s = sem_open(name, 0);
  if (s == SEM_FAILED) return -1;
  int v = -1;
  sem_getvalue(s, &v);
  sem_close(s);
  return v;
}

// The main loop has decided to restart (the request gate is closed) when system_server posts a
// request: the worker gives the request back for the next process and ends, reporting nothing, so
// that the request is neither lost nor answered by a daemon about to end.
TEST(WorkerTest, RequestPostedDuringARestartIsLeftForTheNextProcess) {
  ASSERT_EQ(sornet_open_semaphores(), 0);
  std::optional<sornet_link> slot;
  sornet_link& L = fresh_link(slot);
  ASSERT_EQ(sornet_start_worker(L), 0);
  uint32_t open = kGateOpen;
  ASSERT_TRUE(L.ctl.request_gate.compare_exchange_strong(open, kGateClosed));

  sem_t* request = sem_open(kSemSornet, 0);
  ASSERT_NE(request, SEM_FAILED);
  ASSERT_EQ(sem_post(request), 0);
  sem_close(request);
  // Nothing but a taken request ends the worker here: its stop word is never set.
  bool ended = false;
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !ended && std::chrono::steady_clock::now() < until;) {
    ended = pthread_tryjoin_np(L.worker_thread, nullptr) == 0;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (ended) L.worker_started = false;
  EXPECT_TRUE(ended) << "the worker took the request past a closed gate";
  EXPECT_EQ(sem_value(kSemSornet), 1) << "the request was lost";
  EXPECT_EQ(sem_value(kSemSornetAck), 0) << "a status was reported for it";
  sornet_stop_worker(L);
}

}  // namespace
