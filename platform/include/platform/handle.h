// Event handles passed between the audio engine stand-in and an APO (the
// effects-changed event): each HANDLE is one shared reference to a
// platform::ipc::Event. duplicate gives another reference, close drops one;
// the event lives while any reference does, so an APO that keeps its
// duplicate past the host's own close still signals a live event.
#pragma once
#include <memory>

#include "platform/coreaudio.h"
#include "platform/ipc.h"

namespace platform::handle {

namespace detail {
struct EventRef {
  std::shared_ptr<ipc::Event> event;
};
}  // namespace detail

// A new auto-reset or manual-reset event of this process; null on failure.
inline HANDLE make_event(bool manual_reset) {
  std::shared_ptr<ipc::Event> e(ipc::Event::create(manual_reset, false).release());
  if (!e) return nullptr;
  return new (std::nothrow) detail::EventRef{std::move(e)};
}

// Another reference to the same event; null for a null handle.
inline HANDLE duplicate(HANDLE h) {
  if (!h) return nullptr;
  return new (std::nothrow) detail::EventRef{static_cast<detail::EventRef*>(h)->event};
}

inline bool close(HANDLE h) {
  if (!h) return false;
  delete static_cast<detail::EventRef*>(h);
  return true;
}

inline ipc::Event* event_of(HANDLE h) {
  return h ? static_cast<detail::EventRef*>(h)->event.get() : nullptr;
}

inline bool set_event(HANDLE h) {
  ipc::Event* e = event_of(h);
  if (!e) return false;
  e->set();
  return true;
}

}  // namespace platform::handle
