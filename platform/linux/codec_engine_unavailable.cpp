// The Codec Engine and contiguous-memory calls for a build without the camera's own libraries.
//
// Links the programs against exactly the interface of platform/codec_engine.h, so that the link
// proves nothing else is named; at run time every call fails the way the platform reports a missing
// engine, and snapwright encodes its pictures in software.
#include "platform/codec_engine.h"

extern "C" {

void CERuntime_init(void) {}

void GT_create(GT_Mask* mask, const char* module) {
  if (mask == nullptr) return;
  mask->module = module;
  mask->classes = 0;
}

void GT_set(const char*) {}

void GT_trace(const GT_Mask*, int, const char*, ...) {}

Engine_Handle Engine_open(const char*, Engine_Attrs*, Engine_Error* ec) {
  if (ec != nullptr) *ec = Engine_EEXIST;
  return nullptr;
}

void Engine_close(Engine_Handle) {}

IMGENC1_Handle IMGENC1_create(Engine_Handle, const char*, const IMGENC1_Params*) { return nullptr; }

// No codec is ever created, so these see only null handles.
int32_t IMGENC1_control(IMGENC1_Handle, int32_t, const IMGENC1_DynamicParams*, IMGENC1_Status*) {
  return IMGENC1_EFAIL;
}

int32_t IMGENC1_process(IMGENC1_Handle, const XDM1_BufDesc*, XDM1_BufDesc*, const IMGENC1_InArgs*,
                        IMGENC1_OutArgs*) {
  return IMGENC1_EFAIL;
}

void IMGENC1_delete(IMGENC1_Handle) {}

void* Memory_contigAlloc(uint32_t, int32_t) { return nullptr; }

bool Memory_contigFree(void*, uint32_t) { return false; }

}  // extern "C"
