// Multi-rate frame buffer. Every item is a ring of writer frames per
// channel; readers find frames by their own index and frame length, and
// readiness is counted in values, so writers and readers of different frame
// lengths meet without a clock. All storage is allocated at creation; store,
// load and readiness only look up and copy.
#include "FrameBuffer.h"

#include <string.h>

#include <algorithm>
#include <array>
#include <map>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

#include "ModuleConfig.h"
#include "log.h"

namespace {

constexpr int kMaxItems = 8;  // data items per module
// Refuse chains whose rings would be absurdly large (a malformed document,
// not a real pipeline): per-channel ring length and total storage.
constexpr int64_t kMaxCapacity = int64_t(1) << 24;
constexpr int64_t kMaxTotalBytes = int64_t(1) << 30;

const char* s(const char* p) { return p ? p : "(null)"; }

struct BufferItem {
  int32_t item_len = 0;
  int32_t channels = 0;
  int32_t frames = 0;
  int32_t capacity = 0;
  int32_t slot = 0;
  int32_t cplx_len = 0;
  int32_t cplx_capacity = 0;
  int32_t item_scale = 1;
  uint64_t write_count = 0;
  int32_t first_len[3] = {0, 0, 0};  // bool, short, float
  std::vector<uint8_t> bits;         // channels × bit_stride bytes
  int32_t bit_stride = 0;
  std::vector<int16_t> shorts;  // channels × capacity
  std::vector<float> floats;    // channels × capacity
  std::vector<float> cplx;      // channels × cplx_capacity × 2
};

struct ModuleBuffer {
  std::map<std::string, int, std::less<>> slots;
  std::array<BufferItem, kMaxItems> items;
  int used = 0;
};

int64_t gcd64(int64_t a, int64_t b) { return b == 0 ? a : gcd64(b, a % b); }

}  // namespace

struct FrameBuffer {
  // Positions of the entries of each name, ascending: a chain may hold
  // several entries of one module in series.
  std::map<std::string, std::vector<int>, std::less<>> modules;
  std::vector<ModuleBuffer> buffers;
  int32_t dim = 0;
  int32_t capacity = 0;
  // Position of the node that is running, -1 outside the chain: it decides
  // which entry of a repeated name a store or load means.
  int current = -1;
};

namespace {

// The entry a name means for the running node. A node stores into its own
// entry; it reads the nearest entry of that name before it, so a second
// copy of a module reads the first copy's output instead of its own (which
// it would chase for ever). A name held once, and any use outside the
// chain, means the last entry of that name.
ModuleBuffer* find_module(FrameBuffer* fb, const char* module, bool store) {
  auto it = fb->modules.find(std::string_view(module));
  if (it == fb->modules.end()) {
    log_fatal("module [%s] not find!!!", module);
    return nullptr;
  }
  const std::vector<int>& at = it->second;
  int pos = at.back();
  const int k = fb->current;
  if (k >= 0 && at.size() > 1) {
    const auto next = std::lower_bound(at.begin(), at.end(), k);
    const bool own = next != at.end() && *next == k;
    if (store && own)
      pos = k;
    else if (next != at.begin())
      pos = *(next - 1);
    else if (own)
      pos = k;
  }
  return &fb->buffers[size_t(pos)];
}

// Item for load and readiness: must have been stored before.
BufferItem* find_existing(FrameBuffer* fb, const char* module, const char* desc) {
  ModuleBuffer* mb = find_module(fb, module, false);
  if (!mb) return nullptr;
  auto it = mb->slots.find(std::string_view(desc));
  if (it == mb->slots.end()) {
    log_fatal("data_desc [%s] in module [%s] not exist", desc, module);
    return nullptr;
  }
  log_trace("%s, %s, param_loc: %d", module, desc, it->second);
  return &mb->items[size_t(it->second)];
}

// Item for a store: a new description takes the next free slot.
BufferItem* find_or_take(FrameBuffer* fb, const char* module, const char* desc) {
  ModuleBuffer* mb = find_module(fb, module, true);
  if (!mb) return nullptr;
  auto it = mb->slots.find(std::string_view(desc));
  if (it != mb->slots.end()) {
    log_trace("%s: [%s] has found in param loc[%d].", module, desc, it->second);
    return &mb->items[size_t(it->second)];
  }
  if (mb->used >= kMaxItems) {
    log_fatal("module [%s] params is full, max_param_num: %d, now: %d", module, kMaxItems,
              mb->used);
    return nullptr;
  }
  int slot = mb->used;
  log_trace("%s: begin to use [%s] in param loc[%d]", module, desc, slot);
  mb->slots.emplace(desc, slot);  // first store of a new description only
  mb->used++;
  log_trace("%s: used [%s] in param loc[%d]", module, desc, slot);
  return &mb->items[size_t(slot)];
}

int first_len_index(int32_t type) { return type - 1; }  // bool 0, short 1, float 2

// Values per reader frame for non-complex readiness and loads; 0 when the
// question cannot be answered inside the item's storage.
int32_t reader_hop(const BufferItem& it, int32_t frame_size) {
  int64_t h = int64_t(frame_size) * it.item_scale;
  if (h <= 0 || h > it.capacity) return 0;
  return int32_t(h);
}

bool ring_usable(const BufferItem& it, const char* module, const char* desc) {
  if (it.frames > 0) return true;
  log_fatal("module [%s] item [%s]: frame (%d) does not fit the ring (%d)", module, desc,
            it.item_len, it.capacity);
  return false;
}

}  // namespace

QK_API FrameBuffer* fb_create(const std::vector<ModuleConfig>& configs) {
  if (configs.empty()) return nullptr;
  int64_t lcm = 0;
  int32_t dim = 0;
  for (const auto& c : configs) {
    if (c.module_frame_ms <= 0) {
      log_fatal("fb_create: module [%s] frame length (%d ms) is not positive",
                c.module_name.c_str(), c.module_frame_ms);
      return nullptr;
    }
    lcm = lcm == 0 ? c.module_frame_ms : lcm / gcd64(lcm, c.module_frame_ms) * c.module_frame_ms;
    if (lcm > kMaxCapacity) break;
    dim = std::max({dim, c.mic_num, c.ref_num});
  }
  const ModuleConfig& c0 = configs.front();
  // Each factor is checked so the product cannot wrap.
  int64_t capacity = 0;
  const int64_t factors[] = {c0.samplerate / 1000, c0.fb_scale_factor, lcm, c0.fb_item_scale_factor};
  for (int64_t f : factors) {
    if (f <= 0 || f > kMaxCapacity) { capacity = 0; break; }
    capacity = capacity == 0 ? f : capacity * f;
    if (capacity > kMaxCapacity) break;
  }
  if (capacity <= 0 || capacity > kMaxCapacity || dim > 64) {
    log_fatal("fb_create: unusable sizes (least common multiple %lld ms, capacity %lld, dim %d)",
              (long long)lcm, (long long)capacity, dim);
    return nullptr;
  }

  // Storage of one item: bits, shorts, floats and complex pairs per channel.
  int64_t total = 0;
  for (const auto& c : configs) {
    int64_t item_len = int64_t(c.module_frame_size) * c0.fb_item_scale_factor;
    int64_t frames = item_len > 0 ? capacity / item_len : 0;
    int64_t per_channel = (capacity + 7) / 8 + 2 * capacity + 4 * capacity + 8 * frames * (item_len + 1);
    total += kMaxItems * dim * per_channel;
  }
  if (total > kMaxTotalBytes) {
    log_fatal("fb_create: frame buffer of %lld bytes refused", (long long)total);
    return nullptr;
  }

  auto* fb = new FrameBuffer;
  fb->dim = dim;
  fb->capacity = int32_t(capacity);
  fb->buffers.resize(configs.size());
  for (size_t m = 0; m < configs.size(); ++m) {
    const auto& c = configs[m];
    fb->modules[c.module_name].push_back(int(m));
    int64_t item_len = int64_t(c.module_frame_size) * c0.fb_item_scale_factor;
    // An item longer than the ring has no slot (frames 0) and refuses stores.
    item_len = std::clamp<int64_t>(item_len, 0, capacity + 1);
    for (int k = 0; k < kMaxItems; ++k) {
      BufferItem& it = fb->buffers[m].items[size_t(k)];
      it.item_len = int32_t(item_len);
      it.channels = dim;
      it.capacity = int32_t(capacity);
      it.frames = item_len > 0 ? int32_t(capacity / item_len) : 0;
      it.slot = k;
      it.cplx_len = int32_t(item_len + 1);
      it.cplx_capacity = int32_t(it.frames * (item_len + 1));
      it.item_scale = c0.fb_item_scale_factor;
      it.bit_stride = int32_t((capacity + 7) / 8);
      it.bits.assign(size_t(dim) * size_t(it.bit_stride), 0);
      it.shorts.assign(size_t(dim) * size_t(capacity), 0);
      it.floats.assign(size_t(dim) * size_t(capacity), 0.0f);
      it.cplx.assign(size_t(dim) * size_t(it.cplx_capacity) * 2, 0.0f);
    }
  }
  log_info("least common multiple(ms): %d, samplerate: %d, capacity_dim: %d, dim: %d, "
           "fb_scale_factor: %d, fb_item_scale_factor: %d",
           int(lcm), c0.samplerate, fb->capacity, dim, c0.fb_scale_factor,
           c0.fb_item_scale_factor);
  return fb;
}

void fb_set_running_node(FrameBuffer* fb, int position) {
  if (fb) fb->current = position;
}

QK_API bool fb_release(FrameBuffer* fb) {
  if (!fb) return false;
  delete fb;
  return true;
}

QK_API bool fb_store_data(FrameBuffer* fb, const FbDataDesc* d) {
  if (!fb || !d) return false;
  if (d->type < FB_BOOL || d->type > FB_COMPLEX) {
    log_fatal("fb_store_data: input data type (%d) is not supported", d->type);
    return false;
  }
  if (!d->module || !d->data_desc || !d->data) {
    log_fatal("module: [%s], data_desc: [%s] or data is NULL", s(d->module), s(d->data_desc));
    return false;
  }
  BufferItem* it = find_or_take(fb, d->module, d->data_desc);
  if (!it) return false;
  const int32_t dim = d->dim, n = d->len_per_dim;
  if (dim > it->channels || dim < 0) {
    log_fatal("input dimension (%d) exceeds the maximum dimension (%d)", dim, it->channels);
    return false;
  }
  if (!ring_usable(*it, d->module, d->data_desc)) return false;
  const uint64_t slot = it->write_count % uint64_t(it->frames);

  if (d->type == FB_COMPLEX) {
    if (n != it->cplx_len) {
      log_fatal("input len_per_dim (%d) exceeds the module frame Size (%d)", n, it->cplx_len);
      return false;
    }
    const float* src = static_cast<const float*>(d->data);
    for (int32_t c = 0; c < dim; ++c) {
      float* dst = it->cplx.data() + (size_t(c) * it->cplx_capacity + slot * size_t(n)) * 2;
      memcpy(dst, src + size_t(c) * n * 2, sizeof(float) * 2 * size_t(n));
    }
  } else {
    if (n > it->item_len || n < 0) {
      log_fatal("input len_per_dim (%d) exceeds the module frame Size (%d)", n, it->item_len);
      return false;
    }
    int32_t& first = it->first_len[first_len_index(d->type)];
    if (first == 0) {
      first = n;
    } else if (first != n) {
      log_fatal("input len_per_dim (%d) is not equal to the first input length (%d).", n, first);
      return false;
    }
    const size_t p = size_t(n) * slot;
    for (int32_t c = 0; c < dim; ++c) {
      if (d->type == FB_FLOAT) {
        memcpy(it->floats.data() + size_t(c) * it->capacity + p,
               static_cast<const float*>(d->data) + size_t(c) * n, sizeof(float) * size_t(n));
      } else if (d->type == FB_SHORT) {
        memcpy(it->shorts.data() + size_t(c) * it->capacity + p,
               static_cast<const int16_t*>(d->data) + size_t(c) * n, sizeof(int16_t) * size_t(n));
      } else {
        const uint8_t* src = static_cast<const uint8_t*>(d->data) + size_t(c) * n;
        uint8_t* bits = it->bits.data() + size_t(c) * it->bit_stride;
        for (int32_t k = 0; k < n; ++k) {
          const size_t b = p + size_t(k);
          const uint8_t mask = uint8_t(1u << (b & 7));
          if (src[k]) bits[b >> 3] |= mask; else bits[b >> 3] &= uint8_t(~mask);
        }
      }
    }
  }
  it->write_count++;
  return true;
}

QK_API bool fb_frame_is_ready(FrameBuffer* fb, const FbReadyDesc* d, uint64_t i, int32_t f,
                              int32_t type) {
  if (!fb || !d) return false;
  if (!d->module || !d->data_desc) {
    log_fatal("module: [%s], data_desc: [%s] or data is NULL", s(d->module), s(d->data_desc));
    return false;
  }
  BufferItem* it = find_existing(fb, d->module, d->data_desc);
  if (!it) return false;
  const int32_t n = d->len_per_dim;
  if (type == FB_COMPLEX) {
    if (n != it->cplx_len) {
      log_fatal("getDataIsReadyCpx len_per_dim (%d) not same with frame Size (%d)", n, it->cplx_len);
      return false;
    }
    if (it->write_count > i) return true;
    log_fatal("getDataIsReadyCpx index (%d) exceeds the m_idx (%d)", int(i), int(it->write_count));
    return false;
  }
  const int32_t h = reader_hop(*it, f);
  if (n > h || n < 0 || h == 0) {
    log_fatal("input len_per_dim (%d) exceeds the module_frame_size (%d, fb_item_scale_factory %d)",
              n, f, it->item_scale);
    return false;
  }
  const uint64_t written = uint64_t(it->item_len) * it->write_count;
  const uint64_t consumed = uint64_t(h) * i;
  const int32_t views = it->capacity / h;
  log_trace("total_data_len: %llu, have_fetch_data_len: %llu, getFrameIndex: %u, total view "
            "frames: %d, offset: %d, fetchLen: %d",
            (unsigned long long)written, (unsigned long long)consumed, unsigned(i), views,
            int(i % uint64_t(views)), n);
  if (written < consumed) {
    log_fatal("error!!! An overflow may have occurred, you need to restart the SDK to recover!!!");
    return false;
  }
  if (written - consumed >= uint64_t(n)) {
    log_trace("ready");
    return true;
  }
  return false;
}

QK_API bool fb_load_data(FrameBuffer* fb, const FbDataDesc* d, uint64_t i, int32_t f) {
  if (!fb || !d) return false;
  if (d->type < FB_BOOL || d->type > FB_COMPLEX) {
    log_fatal("fb_store_data: [%s]input data type (%d) is not supported", s(d->module), d->type);
    return false;
  }
  if (!d->module || !d->data_desc || !d->data) {
    log_fatal("module: [%s], data_desc: [%s] or data is NULL", s(d->module), s(d->data_desc));
    return false;
  }
  BufferItem* it = find_existing(fb, d->module, d->data_desc);
  if (!it) return false;
  const int32_t dim = d->dim, n = d->len_per_dim;
  if (dim > it->channels || dim < 0) {
    log_fatal("input dimension (%d) exceeds the maximum dimension (%d)", dim, it->channels);
    return false;
  }
  if (d->type == FB_COMPLEX) {
    if (n != it->cplx_len) {
      log_fatal("load data len_per_dim (%d) not same with frame Size (%d)", n, it->cplx_len);
      return false;
    }
    if (it->write_count <= i) {
      log_fatal("load data index (%d) exceeds the m_idx (%d)", int(i), int(it->write_count));
      return false;
    }
    if (!ring_usable(*it, d->module, d->data_desc)) return false;
    const size_t slot = size_t(i % uint64_t(it->frames));
    float* dst = static_cast<float*>(d->data);
    for (int32_t c = 0; c < dim; ++c)
      memcpy(dst + size_t(c) * n * 2,
             it->cplx.data() + (size_t(c) * it->cplx_capacity + slot * size_t(n)) * 2,
             sizeof(float) * 2 * size_t(n));
    return true;
  }
  const int32_t h = reader_hop(*it, f);
  if (n > h || n < 0 || h == 0) {
    log_fatal("input len_per_dim (%d) exceeds the module_frame_size (%d, fb_item_scale_factor: %d)",
              n, f, it->item_scale);
    return false;
  }
  const uint64_t written = uint64_t(it->item_len) * it->write_count;
  const uint64_t consumed = uint64_t(h) * i;
  if (written < consumed || written - consumed < uint64_t(n)) return false;
  const size_t p = size_t(n) * size_t(i % uint64_t(it->capacity / h));
  for (int32_t c = 0; c < dim; ++c) {
    if (d->type == FB_FLOAT) {
      memcpy(static_cast<float*>(d->data) + size_t(c) * n,
             it->floats.data() + size_t(c) * it->capacity + p, sizeof(float) * size_t(n));
    } else if (d->type == FB_SHORT) {
      memcpy(static_cast<int16_t*>(d->data) + size_t(c) * n,
             it->shorts.data() + size_t(c) * it->capacity + p, sizeof(int16_t) * size_t(n));
    } else {
      uint8_t* dst = static_cast<uint8_t*>(d->data) + size_t(c) * n;
      const uint8_t* bits = it->bits.data() + size_t(c) * it->bit_stride;
      for (int32_t k = 0; k < n; ++k) {
        const size_t b = p + size_t(k);
        dst[k] = (bits[b >> 3] >> (b & 7)) & 1u;
      }
    }
  }
  return true;
}
