// Named semaphores of the transfer handshake, the link log file and the idle wait.
#include "link/sornet_worker.h"

#include <fcntl.h>
#include <semaphore.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/logger.h"
#include "link/sornet_state.h"
#include "platform/paths.h"

namespace {
constexpr const char* kModule = "External_Calls";
sem_t* g_sem = SEM_FAILED;
sem_t* g_sem_ack = SEM_FAILED;

sem_t* open_one(const char* name, const char* label) {
  sem_t* s = sem_open(name, O_CREAT | O_EXCL, 0660, 0);
  if (s != SEM_FAILED) return s;
  LOG_LINE(kModule, kLogLevelInfo, "%s create failed (%s)\n", label, std::strerror(errno));
  s = sem_open(name, 0);
  if (s == SEM_FAILED) LOG_LINE(kModule, kLogLevelError, "%s open failed (%s)\n", label, std::strerror(errno));
  return s;
}
}  // namespace

int sornet_open_semaphores() {
  g_sem = open_one(kSemSornet, "sornet_mutex");
  g_sem_ack = open_one(kSemSornetAck, "sornet_mutex_ack");
  return g_sem == SEM_FAILED || g_sem_ack == SEM_FAILED ? -1 : 0;
}

void sornet_log_line(const char* text) {
  FILE* f = std::fopen(platform_path(kLinkLogFile).c_str(), "a");
  if (f == nullptr) return;
  std::fprintf(f, "%s\n", text);
  std::fclose(f);
}

int sornet_wait_idle(const sornet_link& link, int seconds) {
  for (int i = 0; i < 2 * seconds; ++i) {
    if (link.ctl.link_state.load() == kLinkIdle && link.ctl.idle.load() == 1) return 1;
    usleep(500000);
  }
  return 0;
}

// The worker thread itself comes with the file-transfer work; the daemon runs without it.
int sornet_start_worker(sornet_link&) { return 0; }
