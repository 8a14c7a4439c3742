// Reading ZM2 model images: record layouts and the structural checks made
// before an image is used.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace znn::zm2 {

inline constexpr char kTag[4] = {'Z', 'M', '2', ' '};
inline constexpr size_t kHeaderSize = 0x44;
inline constexpr size_t kLayerRecord = 24;
inline constexpr size_t kTensorRecord = 32;
inline constexpr size_t kLinkRecord = 8;
inline constexpr size_t kPortRecord = 36;

inline uint16_t u16_at(const uint8_t* p) {
  uint16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline int16_t s16_at(const uint8_t* p) {
  int16_t v;
  std::memcpy(&v, p, 2);
  return v;
}
inline uint32_t u32_at(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

struct Header {
  uint32_t mops, rom_size, rw_size;
  uint16_t layers, weights, datas, links, inputs, outputs;
  uint32_t layer_off, tensor_off, link_off, param_off, weight_off, string_off;
};

struct LayerRec {
  uint32_t name, param_off;
  uint16_t op, afun, run_once, link_num, param_num;
  int16_t first_link, first_weight;
};

struct TensorRec {
  uint32_t name, weight_off, count;
  uint16_t dtype, mtype;
  int16_t qscale;
  uint16_t aux0, layout, aux1;
  uint16_t shape[4];
};

struct LinkRec {
  int16_t tensor, row, plane;
  uint16_t count;
};

struct PortRec {
  uint32_t name, count;
  uint16_t dtype, kind, aux0, table, aux1;
  size_t shape_off;  // image offset of the 16 shape bytes
};

bool has_tag(const uint8_t* image, size_t len);
Header read_header(const uint8_t* image);
LayerRec read_layer(const uint8_t* image, const Header& h, unsigned i);
TensorRec read_tensor(const uint8_t* image, const Header& h, unsigned i);  // weights first
LinkRec read_link(const uint8_t* image, const Header& h, unsigned i);
PortRec read_port(const uint8_t* image, const Header& h, unsigned i);  // inputs first

// Checks that everything the runtime will follow lies inside the image and its
// tables. Null when the image is sound, else a short description of the
// first fault.
const char* check_image(const uint8_t* image, size_t len);

}  // namespace znn::zm2
