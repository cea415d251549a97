// Device calls on the camera: straight to the kernel.
#include "platform/device.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

int dev_open(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int dev_close(int fd) { return ::close(fd); }
int dev_ioctl(int fd, unsigned long request, void* arg) { return ::ioctl(fd, request, arg); }
ssize_t dev_read(int fd, void* buf, size_t count) { return ::read(fd, buf, count); }
ssize_t dev_write(int fd, const void* buf, size_t count) { return ::write(fd, buf, count); }
void* dev_mmap(void* addr, size_t length, int prot, int flags, int fd, off_t offset) {
  return ::mmap(addr, length, prot, flags, fd, offset);
}
int dev_munmap(void* addr, size_t length) { return ::munmap(addr, length); }
int dev_stat(const char* path, struct stat* st) { return ::stat(path, st); }
