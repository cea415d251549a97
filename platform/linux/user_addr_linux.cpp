// Address words of driver records on a 64-bit build of the real-device back-end.
//
// The camera's drivers take 32-bit user addresses. Only a pointer that fits one can be handed to
// them; any other becomes 0, which the drivers refuse like a missing buffer.
#include <cstdint>

#include "platform/dm355_capture.h"

#if UINTPTR_MAX != 0xFFFFFFFFu
uint32_t dm355_user_addr(const void* p) {
  auto a = reinterpret_cast<uintptr_t>(p);
  return a <= UINT32_MAX ? static_cast<uint32_t>(a) : 0;
}
#endif
