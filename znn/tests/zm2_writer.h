// Test-only writer of ZM2 model images: every test network is generated here.
#pragma once
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace zm2test {

using Shape = std::array<uint16_t, 4>;

struct LinkDesc {
  int tensor = 0;  // data-tensor index
  int row = 0;
  int plane = 0;
  int count = 0;
};

struct LayerDesc {
  std::string name;
  uint16_t op = 0;
  uint16_t afun = 0;
  uint16_t run_once = 0;
  std::vector<LinkDesc> links;  // inputs, then the output
  int first_weight = -1;
  uint16_t param_num = 0;
  std::vector<uint16_t> params;
};

// Image offsets of what the writer placed, for tests that damage images.
struct Layout {
  uint32_t layer_area = 0, tensor_area = 0, link_area = 0, param_area = 0, weight_area = 0,
           string_area = 0;
  uint32_t layer(int i) const { return layer_area + 24u * unsigned(i); }
  uint32_t tensor(int i) const { return tensor_area + 32u * unsigned(i); }  // weights first
  uint32_t link(int i) const { return link_area + 8u * unsigned(i); }       // ports first
  uint32_t port(int i) const { return param_area + 36u * unsigned(i); }     // inputs first
};

class Zm2Writer {
 public:
  explicit Zm2Writer(std::string tag = "unit test model") : tag_(std::move(tag)) {}

  uint32_t rw_size = 64 * 1024;
  uint32_t mops = 1;
  uint32_t rom_size = 0;

  // A weight tensor stored in the image (memory type 1); returns its index.
  int weight(const std::string& name, uint16_t dtype, int16_t qscale, Shape shape,
             std::vector<uint8_t> contents, uint16_t layout = 0);
  // A data tensor; returns its index. Input port i must feed data tensor i.
  int data(const std::string& name, uint16_t dtype, uint16_t mtype, int16_t qscale, Shape shape,
           uint32_t count);
  void input(const std::string& name, uint32_t count, uint16_t dtype, LinkDesc link,
             uint16_t kind = 0, uint16_t table = 0);
  void output(const std::string& name, uint32_t count, uint16_t dtype, LinkDesc link);
  void layer(const LayerDesc& desc) { layers_.push_back(desc); }

  std::vector<uint8_t> build(Layout* layout = nullptr) const;

 private:
  struct Tensor {
    std::string name;
    uint16_t dtype, mtype;
    int16_t qscale;
    uint16_t layout;
    Shape shape;
    uint32_t count;
    std::vector<uint8_t> contents;
  };
  struct Port {
    std::string name;
    uint32_t count;
    uint16_t dtype, kind, table;
    LinkDesc link;
  };

  std::string tag_;
  std::vector<Tensor> weights_, datas_;
  std::vector<Port> inputs_, outputs_;
  std::vector<LayerDesc> layers_;
};

template <typename T>
std::vector<uint8_t> bytes_of(const std::vector<T>& v) {
  std::vector<uint8_t> b(v.size() * sizeof(T));
  if (!b.empty()) std::memcpy(b.data(), v.data(), b.size());
  return b;
}

template <typename T>
void put(std::vector<uint8_t>& img, size_t off, T value) {
  std::memcpy(img.data() + off, &value, sizeof(T));
}

}  // namespace zm2test
