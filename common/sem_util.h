// A process-local lock behind an opaque handle; serialises the threads of one program only.
#pragma once

struct SemLock;
using SemHandl_t = SemLock*;

SemHandl_t Sem_Creat();          // null on failure (logged)
int Sem_lock(SemHandl_t handle);   // 0, or -1 for a null handle
int Sem_unlock(SemHandl_t handle); // 0, or -1 for a null handle
int Sem_kill(SemHandl_t handle);   // frees the handle even when the lock could not be destroyed
