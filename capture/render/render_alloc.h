// Allocation entry points of the renderer. Pictures and records are plain malloc memory (the
// caller frees the picture with free); tests swap these to drive the allocation failure paths.
#pragma once

#include <cstddef>

struct RenderAllocator {
  void* (*malloc)(size_t);
  void* (*calloc)(size_t, size_t);
  void* (*realloc)(void*, size_t);
};

extern RenderAllocator g_render_alloc;
