/*
 * Collects the tensors, ports and layers of a small test network and serializes them into one ZM2
 * image in memory. The adding methods only append descriptions; build() computes the offset of
 * each area, fills the fixed-size records and finally appends the strings. Indices returned by
 * weight() and data() count separately, and callers use them to fill in link and layer
 * descriptions. Because build() is const and works on local buffers, it can be called repeatedly
 * on the same writer.
 */
#include "zm2_writer.h"

namespace zm2test {
namespace {

// Divides rather than masks, so `a` may be any nonzero value. For v = 100 and a = 64: 163 / 64 =
// 2, giving 128; a multiple of `a` stays unchanged.
uint32_t align_up(size_t v, size_t a) { return uint32_t((v + a - 1) / a * a); }

}  // namespace

int Zm2Writer::weight(const std::string& name, uint16_t dtype, int16_t qscale, Shape shape,
                      std::vector<uint8_t> contents, uint16_t layout) {
  // The high byte of dtype is the element size in bytes. With a size of 2, 10 bytes give a count
  // of 5; a size of 0 gives a count of 0 instead of dividing by zero.
  const uint32_t es = dtype >> 8;
  const uint32_t count = es ? uint32_t(contents.size() / es) : 0;
  weights_.push_back({name, dtype, 1, qscale, layout, shape, count, std::move(contents)});
  return int(weights_.size()) - 1;
}

int Zm2Writer::data(const std::string& name, uint16_t dtype, uint16_t mtype, int16_t qscale,
                    Shape shape, uint32_t count) {
  datas_.push_back({name, dtype, mtype, qscale, 0, shape, count, {}});
  return int(datas_.size()) - 1;
}

void Zm2Writer::input(const std::string& name, uint32_t count, uint16_t dtype, LinkDesc link,
                      uint16_t kind, uint16_t table) {
  inputs_.push_back({name, count, dtype, kind, table, link});
}

void Zm2Writer::output(const std::string& name, uint32_t count, uint16_t dtype, LinkDesc link) {
  outputs_.push_back({name, count, dtype, 0, 0, link});
}

std::vector<uint8_t> Zm2Writer::build(Layout* out_layout) const {
  // Strings: the tag at offset 0, then every name.
  std::string strings;
  auto add_string = [&](const std::string& s) {
    // Offsets are relative to the string area and taken before appending. Equal names are stored
    // again, not shared.
    uint32_t off = uint32_t(strings.size());
    strings += s;
    strings.push_back('\0');
    return off;
  };
  add_string(tag_);

  // Port links come first, in port order, so port i owns link i. With one input and one output,
  // the first layer's links start at index 2; if it has two, the next layer starts at 4.
  std::vector<LinkDesc> links;
  for (const Port& p : inputs_) links.push_back(p.link);
  for (const Port& p : outputs_) links.push_back(p.link);
  std::vector<int> first_link;
  for (const LayerDesc& l : layers_) {
    first_link.push_back(int(links.size()));
    links.insert(links.end(), l.links.begin(), l.links.end());
  }

  Layout lay;
  const size_t n_tensors = weights_.size() + datas_.size();
  const size_t n_ports = inputs_.size() + outputs_.size();
  lay.layer_area = 0x44;
  lay.tensor_area = align_up(lay.layer_area + 24 * layers_.size(), 4);
  lay.link_area = align_up(lay.tensor_area + 32 * n_tensors, 4);
  lay.param_area = align_up(lay.link_area + 8 * links.size(), 4);
  // Parameter blocks behind the port records.
  std::vector<uint32_t> param_off;
  // Parameter offsets are relative to param_area, whose start holds the 36-byte port records. With
  // two ports the first block is at 72; three parameters end it at 78, and the next block starts
  // at 80.
  size_t cursor = 36 * n_ports;
  for (const LayerDesc& l : layers_) {
    cursor = align_up(cursor, 4);
    param_off.push_back(uint32_t(cursor));
    cursor += 2 * l.params.size();
  }
  lay.weight_area = align_up(lay.param_area + cursor, 64);
  std::vector<uint32_t> weight_off;
  cursor = 0;
  for (const Tensor& t : weights_) {
    weight_off.push_back(uint32_t(cursor));
    // Padding each weight keeps the next one on a 64-byte offset: sizes 100 and 10 land at 0 and
    // 128, and the strings start 192 bytes after weight_area.
    cursor = align_up(cursor + t.contents.size(), 64);
  }
  lay.string_area = uint32_t(lay.weight_area + cursor);

  // Strings are left out of this size because names are still being added while records are
  // written. Zero filling defines the padding and every field not written below.
  std::vector<uint8_t> img(lay.string_area, 0);
  std::memcpy(img.data(), "ZM2 ", 4);
  put<uint32_t>(img, 0x0c, mops);
  put<uint32_t>(img, 0x10, rom_size);
  put<uint32_t>(img, 0x14, rw_size);
  put<uint16_t>(img, 0x20, uint16_t(layers_.size()));
  put<uint16_t>(img, 0x22, uint16_t(weights_.size()));
  put<uint16_t>(img, 0x24, uint16_t(datas_.size()));
  put<uint16_t>(img, 0x26, uint16_t(links.size()));
  put<uint16_t>(img, 0x28, uint16_t(inputs_.size()));
  put<uint16_t>(img, 0x2a, uint16_t(outputs_.size()));
  put<uint32_t>(img, 0x2c, lay.layer_area);
  put<uint32_t>(img, 0x30, lay.tensor_area);
  put<uint32_t>(img, 0x34, lay.link_area);
  put<uint32_t>(img, 0x38, lay.param_area);
  put<uint32_t>(img, 0x3c, lay.weight_area);
  put<uint32_t>(img, 0x40, lay.string_area);

  for (size_t i = 0; i < layers_.size(); ++i) {
    const LayerDesc& l = layers_[i];
    const size_t r = lay.layer(int(i));
    put<uint32_t>(img, r + 0x00, add_string(l.name));
    put<uint32_t>(img, r + 0x04, param_off[i]);
    put<uint16_t>(img, r + 0x08, l.op);
    put<uint16_t>(img, r + 0x0a, l.afun);
    put<uint16_t>(img, r + 0x0c, l.run_once);
    put<uint16_t>(img, r + 0x0e, uint16_t(l.links.size()));
    put<uint16_t>(img, r + 0x10, l.param_num);
    put<int16_t>(img, r + 0x12, int16_t(first_link[i]));
    // The default of -1 is stored as 0xffff.
    put<int16_t>(img, r + 0x14, int16_t(l.first_weight));
    for (size_t k = 0; k < l.params.size(); ++k) {
      put<uint16_t>(img, lay.param_area + param_off[i] + 2 * k, l.params[k]);
    }
  }
  auto put_tensor = [&](size_t r, const Tensor& t, uint32_t woff) {
    put<uint32_t>(img, r + 0x00, add_string(t.name));
    put<uint32_t>(img, r + 0x04, woff);
    put<uint32_t>(img, r + 0x08, t.count);
    put<uint16_t>(img, r + 0x0c, t.dtype);
    put<uint16_t>(img, r + 0x0e, t.mtype);
    put<int16_t>(img, r + 0x10, t.qscale);
    put<uint16_t>(img, r + 0x14, t.layout);
    for (int k = 0; k < 4; ++k) put<uint16_t>(img, r + 0x18 + 2 * k, t.shape[k]);
  };
  for (size_t i = 0; i < weights_.size(); ++i) {
    put_tensor(lay.tensor(int(i)), weights_[i], weight_off[i]);
    // An empty vector may return a null data(), which memcpy must not receive even for zero bytes.
    if (!weights_[i].contents.empty()) {
      std::memcpy(img.data() + lay.weight_area + weight_off[i], weights_[i].contents.data(),
                  weights_[i].contents.size());
    }
  }
  for (size_t i = 0; i < datas_.size(); ++i) {
    // Data records follow all the weight records in the tensor table, and their weight offset is
    // 0.
    put_tensor(lay.tensor(int(weights_.size() + i)), datas_[i], 0);
  }
  for (size_t i = 0; i < links.size(); ++i) {
    const size_t r = lay.link(int(i));
    // Stored as the data-tensor index, without adding the number of weights that precede it in the
    // tensor table.
    put<int16_t>(img, r + 0, int16_t(links[i].tensor));
    put<int16_t>(img, r + 2, int16_t(links[i].row));
    put<int16_t>(img, r + 4, int16_t(links[i].plane));
    put<uint16_t>(img, r + 6, uint16_t(links[i].count));
  }
  auto put_port = [&](size_t r, const Port& p) {
    put<uint32_t>(img, r + 0x00, add_string(p.name));
    put<uint32_t>(img, r + 0x04, p.count);
    put<uint16_t>(img, r + 0x08, p.dtype);
    put<uint16_t>(img, r + 0x0a, p.kind);
    put<uint16_t>(img, r + 0x0e, p.table);
  };
  for (size_t i = 0; i < inputs_.size(); ++i) put_port(lay.port(int(i)), inputs_[i]);
  for (size_t i = 0; i < outputs_.size(); ++i) {
    put_port(lay.port(int(inputs_.size() + i)), outputs_[i]);
  }
  // The strings area ends the image, so the last byte is a name's terminator.
  img.insert(img.end(), strings.begin(), strings.end());
  if (out_layout) *out_layout = lay;
  return img;
}

}  // namespace zm2test
