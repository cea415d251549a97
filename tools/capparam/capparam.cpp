// orva-capparam [INDEX]: creates the capture-parameter segment (key 0xA1B2C3D4, 1408 bytes) that
// another process of the camera keeps, and sets its image_settings_index (default 0). On the
// simulated camera nothing else provides it, and snapwright refuses to run without it.
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/capture_params.h"
#include "common/program_info.h"

int main(int argc, char** argv) {
  long index = 0;
  if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    std::printf("usage: orva-capparam [IMAGE_SETTINGS_INDEX]\n");
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0)
    return program_info_print(ProgramInfo::version, "orva-capparam", "");
  if (argc > 2) {
    std::fprintf(stderr, "usage: orva-capparam [IMAGE_SETTINGS_INDEX]\n");
    return 2;
  }
  if (argc == 2) {
    char* end = nullptr;
    errno = 0;
    index = std::strtol(argv[1], &end, 10);
    if (errno != 0 || end == argv[1] || *end != '\0' || index < INT32_MIN || index > INT32_MAX) {
      std::fprintf(stderr, "orva-capparam: not a number: %s\n", argv[1]);
      return 2;
    }
  }
  int id = shmget(kCaptureParamKey, kCaptureParamSize, IPC_CREAT | 0660);
  if (id == -1) {
    std::fprintf(stderr, "orva-capparam: cannot create the segment: %s\n", std::strerror(errno));
    return 1;
  }
  void* p = shmat(id, nullptr, 0);
  if (p == reinterpret_cast<void*>(-1)) {
    std::fprintf(stderr, "orva-capparam: cannot attach the segment: %s\n", std::strerror(errno));
    return 1;
  }
  static_cast<capture_params_t*>(p)->image_settings_index = static_cast<int32_t>(index);
  shmdt(p);
  return 0;
}
