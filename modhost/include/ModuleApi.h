// Plug-in loader and the entry points every pipeline module exports.
#pragma once
#include <stdint.h>

#include <string>

#include "FrameBuffer.h"
#include "ModuleConfig.h"
#include "qk_export.h"

// Host-side contract for plug-in modules: the function types mirror the entry points that the
// macro at the end declares, apart from the frame callback, which has no entry there. Create turns
// a configuration into an opaque handle, and the other calls take that handle first, so create has
// to precede them and release ends the handle's use.
typedef void* (*ModuleCreateFn)(ModuleConfig config);
// The index is 32 bits wide and wraps to 0 after 4294967295, whereas fb_load_data takes a 64-bit
// one.
typedef void (*ModuleRunFn)(void* handle, FrameBuffer** fb, uint32_t frame_index);
typedef void (*ModuleMeasureFn)(void* handle, FrameBuffer** fb, uint32_t frame_index);
typedef void (*ModuleUpdateParamFn)(void* handle, const char* text);
typedef void (*ModuleResetFn)(void* handle, uint64_t a, uint64_t b, uint64_t c);
typedef void (*ModuleReleaseFn)(void* handle);
typedef void (*ModuleFrameCallbackFn)(void* handle, uint64_t a, uint64_t b, uint64_t c);

// One bound module instance.
struct LoadLibraryIMP {
  void* library = nullptr;
  // Create receives its configuration by value, so later edits to this member don't reach an
  // existing instance's argument.
  ModuleConfig config;
  ModuleCreateFn create = nullptr;
  // Being void*, it gets no type check if passed to another module's functions.
  void* handle = nullptr;
  ModuleRunFn run = nullptr;
  ModuleMeasureFn measure = nullptr;
  ModuleUpdateParamFn update_param = nullptr;
  ModuleResetFn reset = nullptr;
  ModuleReleaseFn release = nullptr;
  ModuleFrameCallbackFn frame_callback = nullptr;  // never bound
};

// C linkage leaves the name unmangled, so it can't be overloaded, despite the C++ parameter types.
QK_API LoadLibraryIMP* load_module_dll(std::string folder, ModuleConfig config);
QK_API void exec_module_run(LoadLibraryIMP* imp, FrameBuffer** fb, uint32_t frame_index);
QK_API void exec_module_measure(LoadLibraryIMP* imp, FrameBuffer** fb, uint32_t frame_index);
QK_API void exec_module_update_param(LoadLibraryIMP* imp, const char* text);
// All three values share one type, so swapped arguments compile silently.
QK_API void exec_module_reset(LoadLibraryIMP* imp, uint64_t a, uint64_t b, uint64_t c);
QK_API void exec_module_release(LoadLibraryIMP* imp);
QK_API void exec_module_set_frame_callback(LoadLibraryIMP* imp, uint64_t a, uint64_t b,
                                           uint64_t c);

// Declares the six entry points of module M in a plug-in's source.
#define QK_MODULE_ENTRY_POINTS(M)                                                        \
  QK_API void* M##_module_create(ModuleConfig config);                                   \
  QK_API void M##_module_run(void* handle, FrameBuffer** fb, uint32_t frame_index);      \
  QK_API void M##_module_measure(void* handle, FrameBuffer** fb, uint32_t frame_index);  \
  QK_API void M##_module_update_param(void* handle, const char* text);                   \
  QK_API void M##_module_reset(void* handle, uint64_t a, uint64_t b, uint64_t c);        \
  QK_API void M##_module_release(void* handle);
