// What the Core Audio objects of qorvak_platform.so share between their
// sources, and the built-in classes the COM runtime makes without a
// registration.
#pragma once
#include <string>
#include <vector>

#include "platform/coreaudio.h"
#include "platform/machine.h"

namespace platform::coreaudio {

// The class object of a class the runtime provides itself (the device
// enumerator); CLASS_E_CLASSNOTAVAILABLE for any other class id.
HRESULT builtin_class_object(REFCLSID clsid, REFIID riid, void** ppv);

// A copy of text in task memory (what GetId and GetDeviceId hand out).
char* task_text(const std::string& text);

// The device of an endpoint id or of a kernel-streaming filter id the
// current machine names; E_NOTFOUND for neither.
HRESULT make_device(const std::string& id, IMMDevice** device);

// One connection of an endpoint's topology: its connector `index`, the
// filter (or, without "ks_filters", the parent device) on the other side,
// and the local id of both ends.
struct Link {
  std::string endpoint;
  uint32_t index = 0;
  uint32_t local_id = 0;
  std::string filter;
};
std::vector<Link> links_of(const machine::Endpoint& e);
// Whether some endpoint of the machine lists this filter in "ks_filters".
bool is_filter(const machine::Machine& m, const std::string& id);

HRESULT make_endpoint_topology(const std::string& endpoint_id, REFIID riid, void** ppv);
HRESULT make_filter_topology(const std::string& filter_id, REFIID riid, void** ppv);
// The endpoint's shared-mode format: the file's rate, the channels and
// sample bits of "mix_format" or the file's channels as 32-bit float. An
// endpoint without "wav" plays silence at 48000 Hz, two channels unless
// "mix_format" says otherwise. False (with a line on standard error) for a
// "wav" that does not open.
struct StreamFormat {
  uint32_t rate = 48000;
  uint32_t channels = 2;
  uint32_t bits = 32;          // 32 float, 16 PCM
  uint32_t file_channels = 0;  // 0: no file
};
bool endpoint_stream_format(const machine::Endpoint& e, StreamFormat* out);

HRESULT make_endpoint_volume(const std::string& endpoint_id, REFIID riid, void** ppv);
HRESULT make_audio_client(const std::string& endpoint_id, REFIID riid, void** ppv);

HRESULT make_session_manager(const std::string& endpoint_id, REFIID riid, void** ppv);

HRESULT make_endpoint_ks_control(const std::string& endpoint_id, REFIID riid, void** ppv);
HRESULT make_filter_ks_control(const std::string& filter_id, REFIID riid, void** ppv);

}  // namespace platform::coreaudio
