// The one set of calls through which product code reaches every device node of the camera.
//
// System-call semantics: -1 (MAP_FAILED for dev_mmap) with errno set on failure. The back-end is
// chosen at build time: "linux" passes straight to the kernel, "sim" routes the simulated device
// nodes to the host simulation and resolves every other path through platform_path().
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>

int dev_open(const char* path, int flags, mode_t mode = 0);
int dev_close(int fd);
int dev_ioctl(int fd, unsigned long request, void* arg);
ssize_t dev_read(int fd, void* buf, size_t count);
ssize_t dev_write(int fd, const void* buf, size_t count);
void* dev_mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset);
int dev_munmap(void* addr, size_t length);
int dev_stat(const char* path, struct stat* st);
