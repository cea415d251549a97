// System V message-queue helpers shared by the system_server clients.
#include "common/msg_util.h"

#include <sys/ipc.h>
#include <sys/msg.h>

#include <cerrno>

#include "common/logger.h"

int Msg_Creat(int key) {
  int id = msgget(key, 0);
  if (id >= 0) return id;
  id = msgget(key, IPC_CREAT | 0666);
  LOG_LINE("msg_util", kLogLevelInfo, "Creat queue id:%d\n\n", id);
  return id;
}

int Msg_Send(int qid, const void* record, size_t size) {
  if (record == nullptr || size < 4) {
    errno = EINVAL;
    return -1;
  }
  int rc;
  do {
    rc = msgsnd(qid, record, size - 4, 0);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

int Msg_Kill(int qid) {
  msgctl(qid, IPC_RMID, nullptr);
  LOG_LINE("msg_util", kLogLevelInfo, "Kill queue id:%d\n\n", qid);
  return 0;
}
