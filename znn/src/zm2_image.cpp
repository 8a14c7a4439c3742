/*
 * Decodes the records of a ZM2 image and checks the image's structure before use. The read
 * functions copy fields from fixed offsets and test no bounds, so an index or offset must be
 * validated before they are called on it. check_image does that through Checker, which goes from
 * the header to the record areas, then to tensors, links, ports and layers, later steps relying on
 * what earlier ones established. The first failed check ends the run and its message is returned.
 */
#include "zm2_image.h"

#include <climits>

#include "znn/graph.h"
#include "znn/ops.h"

namespace znn::zm2 {

// The length is tested before the compare, so a null or short image gives false. check_image does
// not look at the tag, so a caller that needs it must ask here.
bool has_tag(const uint8_t* image, size_t len) {
  return image && len >= sizeof(kTag) && std::memcmp(image, kTag, sizeof(kTag)) == 0;
}

// Needs kHeaderSize readable bytes: the last field, at 0x40, ends at 0x44. The fields are copied
// with memcpy, so p may have any alignment, and they are taken in the host's byte order.
Header read_header(const uint8_t* p) {
  Header h;
  h.mops = u32_at(p + 0x0c);
  h.rom_size = u32_at(p + 0x10);
  h.rw_size = u32_at(p + 0x14);
  h.layers = u16_at(p + 0x20);
  h.weights = u16_at(p + 0x22);
  h.datas = u16_at(p + 0x24);
  h.links = u16_at(p + 0x26);
  h.inputs = u16_at(p + 0x28);
  h.outputs = u16_at(p + 0x2a);
  h.layer_off = u32_at(p + 0x2c);
  h.tensor_off = u32_at(p + 0x30);
  h.link_off = u32_at(p + 0x34);
  h.param_off = u32_at(p + 0x38);
  h.weight_off = u32_at(p + 0x3c);
  h.string_off = u32_at(p + 0x40);
  return h;
}

LayerRec read_layer(const uint8_t* image, const Header& h, unsigned i) {
  const uint8_t* p = image + h.layer_off + size_t(i) * kLayerRecord;
  LayerRec r;
  r.name = u32_at(p);
  r.param_off = u32_at(p + 0x04);
  r.op = u16_at(p + 0x08);
  r.afun = u16_at(p + 0x0a);
  r.run_once = u16_at(p + 0x0c);
  r.link_num = u16_at(p + 0x0e);
  r.param_num = u16_at(p + 0x10);
  // Signed, so a negative index can occur; check_layer refuses a negative first_link, but a
  // negative first_weight only when param_num is above 0.
  r.first_link = s16_at(p + 0x12);
  r.first_weight = s16_at(p + 0x14);
  return r;
}

// Weights and data tensors share one table, so data tensor k is record h.weights + k, as
// data_tensor computes it.
TensorRec read_tensor(const uint8_t* image, const Header& h, unsigned i) {
  const uint8_t* p = image + h.tensor_off + size_t(i) * kTensorRecord;
  TensorRec r;
  r.name = u32_at(p);
  r.weight_off = u32_at(p + 0x04);
  r.count = u32_at(p + 0x08);
  r.dtype = u16_at(p + 0x0c);
  r.mtype = u16_at(p + 0x0e);
  r.qscale = s16_at(p + 0x10);
  r.aux0 = u16_at(p + 0x12);
  r.layout = u16_at(p + 0x14);
  r.aux1 = u16_at(p + 0x16);
  for (int k = 0; k < 4; ++k) r.shape[k] = u16_at(p + 0x18 + 2 * k);
  return r;
}

LinkRec read_link(const uint8_t* image, const Header& h, unsigned i) {
  const uint8_t* p = image + h.link_off + size_t(i) * kLinkRecord;
  return {s16_at(p), s16_at(p + 2), s16_at(p + 4), u16_at(p + 6)};
}

PortRec read_port(const uint8_t* image, const Header& h, unsigned i) {
  // Port records start at param_off, the same base from which the layers' parameter offsets count.
  const size_t off = h.param_off + size_t(i) * kPortRecord;
  const uint8_t* p = image + off;
  PortRec r;
  r.name = u32_at(p);
  r.count = u32_at(p + 0x04);
  r.dtype = u16_at(p + 0x08);
  r.kind = u16_at(p + 0x0a);
  r.aux0 = u16_at(p + 0x0c);
  r.table = u16_at(p + 0x0e);
  r.aux1 = u16_at(p + 0x10);
  // Counted from the start of the image, not of the record. The 16 shape bytes from 0x14 fill the
  // 36-byte record exactly.
  r.shape_off = off + 0x14;
  return r;
}

namespace {

// True when [off, off + bytes) lies inside an image of len bytes.
bool inside(size_t len, uint64_t off, uint64_t bytes) { return off <= len && bytes <= len - off; }

// Borrows the image, which must stay valid during the check. The private checks read h_, so they
// work only once run() has filled it.
class Checker {
 public:
  Checker(const uint8_t* image, size_t len) : img_(image), len_(len) {}

  const char* run() {
    if (len_ < kHeaderSize) return "header truncated";
    h_ = read_header(img_);
    // The sum is made in 64 bits so that a huge rw_size cannot wrap and pass; arena size plus
    // slack must fit an int32.
    if (uint64_t(h_.rw_size) + kGraphArenaSlack > uint64_t(INT32_MAX)) return "rw_size too large";
    if (!inside(len_, h_.layer_off, uint64_t(h_.layers) * kLayerRecord)) return "layer area";
    const uint64_t tensors = uint64_t(h_.weights) + h_.datas;
    if (!inside(len_, h_.tensor_off, tensors * kTensorRecord)) return "tensor area";
    if (!inside(len_, h_.link_off, uint64_t(h_.links) * kLinkRecord)) return "link area";
    const uint64_t ports = uint64_t(h_.inputs) + h_.outputs;
    if (!inside(len_, h_.param_off, ports * kPortRecord)) return "port records";
    if (!string_ok(0)) return "model tag string";
    // Port i uses link i, inputs first and then outputs, so the link table must be at least as
    // long as the port list.
    if (h_.links < ports) return "fewer links than ports";
    // check_link ties input i to data tensor i, so each input needs a data tensor of its own.
    if (h_.datas < h_.inputs) return "fewer data tensors than inputs";
    for (unsigned i = 0; i < tensors; ++i) {
      if (const char* e = check_tensor(read_tensor(img_, h_, i))) return e;
    }
    // Links come before ports and layers, because both use a link's tensor index without testing
    // it again.
    for (unsigned i = 0; i < h_.links; ++i) {
      if (const char* e = check_link(i)) return e;
    }
    for (unsigned i = 0; i < ports; ++i) {
      if (const char* e = check_port(i)) return e;
    }
    for (unsigned i = 0; i < h_.layers; ++i) {
      if (const char* e = check_layer(i)) return e;
    }
    return nullptr;
  }

 private:
  // A NUL-terminated name at offset off of the strings area.
  bool string_ok(uint32_t off) const {
    // A 64-bit sum cannot wrap, and the search below stops at the image's end, so an unterminated
    // name is refused.
    const uint64_t start = uint64_t(h_.string_off) + off;
    if (start >= len_) return false;
    return std::memchr(img_ + start, 0, len_ - size_t(start)) != nullptr;
  }

  TensorRec data_tensor(unsigned i) const { return read_tensor(img_, h_, h_.weights + i); }

  const char* check_tensor(const TensorRec& t) const {
    if (!string_ok(t.name)) return "tensor name";
    // Other memory types have no contents in the image, so their weight_off is not looked at.
    if (t.mtype != kZnnMemWeights) return nullptr;
    const uint64_t es = dtype_size(t.dtype);
    const uint64_t off = uint64_t(h_.weight_off) + t.weight_off;
    if (!inside(len_, off, uint64_t(t.count) * es)) return "tensor contents outside the image";
    // Weights are read in place as int16 or float.
    const uintptr_t where = reinterpret_cast<uintptr_t>(img_) + off;
    // This depends on where the image is loaded: contents at address 0x1102 pass as int16 but fail
    // as float. Testing es first also keeps a size of 0 out of the modulo.
    if ((es == 2 || es == 4) && where % es != 0) return "tensor contents misaligned";
    return nullptr;
  }

  // Memory types a layer may read from or write to; unknown types are left
  // to the tensor preparation, which refuses them.
  static bool readable(uint16_t mtype) { return mtype != kZnnMemNone; }
  static bool writable(uint16_t mtype) {
    return mtype != kZnnMemNone && mtype != kZnnMemWeights;
  }

  const char* check_link(unsigned i) const {
    const LinkRec l = read_link(img_, h_, i);
    if (l.tensor < 0 || l.tensor >= h_.datas) return "link tensor index";
    if (l.row < 0 || l.plane < 0) return "link row or plane index";
    const TensorRec t = data_tensor(unsigned(l.tensor));
    // With shape {10, 4}, row 1 and plane 2 start at 10 + 2 * 10 * 4 = 90, so a count of 10 needs
    // a tensor of at least 100 elements. The sign test above must come first, since a negative
    // index would turn huge in uint64_t.
    const uint64_t start = uint64_t(l.row) * t.shape[0] + uint64_t(l.plane) * t.shape[0] * t.shape[1];
    if (start + l.count > t.count) return "link frame outside its tensor";
    if (i < h_.inputs && unsigned(l.tensor) != i) return "input link does not name its tensor";
    return nullptr;
  }

  // Elements from link i's current frame to the end of its tensor.
  uint64_t link_room(unsigned i, TensorRec* t) const {
    const LinkRec l = read_link(img_, h_, i);
    *t = data_tensor(unsigned(l.tensor));
    // Cannot go below zero, because check_link has already shown that start + count fits the
    // tensor.
    return t->count - (uint64_t(l.row) * t->shape[0] + uint64_t(l.plane) * t->shape[0] * t->shape[1]);
  }

  const char* check_port(unsigned i) const {
    const PortRec p = read_port(img_, h_, i);
    if (!string_ok(p.name)) return "port name";
    TensorRec t;
    const uint64_t room = link_room(i, &t);
    // Outputs are just read, so a weights tensor is accepted here, while an input must have
    // writable storage.
    if (i >= h_.inputs) {
      if (!readable(t.mtype)) return "output port without storage";
      return p.count <= room ? nullptr : "output port larger than its tensor";
    }
    if (!writable(t.mtype)) return "input port without arena storage";
    if (p.kind != kZnnPortTableIndex) {
      return p.count <= room ? nullptr : "input port larger than its tensor";
    }
    if (p.table >= h_.weights) return "table index of input port";
    const TensorRec tab = read_tensor(img_, h_, p.table);
    if (tab.mtype != kZnnMemWeights) return "table without contents";
    if (uint64_t(tab.shape[0]) * tab.shape[1] > tab.count) return "table shape larger than table";
    if (tab.dtype != t.dtype) return "table dtype differs from its tensor";
    // For a table index port one row of shape[0] elements has to fit, so the room is compared with
    // that and not with p.count.
    return tab.shape[0] <= room ? nullptr : "table row larger than its tensor";
  }

  const char* check_layer(unsigned i) const {
    const LayerRec l = read_layer(img_, h_, i);
    if (!string_ok(l.name)) return "layer name";
    if (l.link_num == 0) return "layer without links";
    if (l.first_link < 0 || uint64_t(l.first_link) + l.link_num > h_.links) return "layer links";
    if (l.param_num > 0 &&
        (l.first_weight < 0 || uint64_t(l.first_weight) + l.param_num > h_.weights)) {
      return "layer weights";
    }
    const znn_op_def* op = znn_find_op(l.op);
    // An op that znn_find_op does not know is not refused here: it counts as having no parameters
    // and one output link.
    const unsigned param_bytes = op ? op->param_bytes : 0;
    if (!inside(len_, uint64_t(h_.param_off) + l.param_off, param_bytes)) return "layer parameters";
    const unsigned outs = op ? op->out_links : 1;
    for (unsigned k = 0; k < l.link_num; ++k) {
      const LinkRec link = read_link(img_, h_, unsigned(l.first_link) + k);
      const uint16_t mtype = data_tensor(unsigned(link.tensor)).mtype;
      // The last outs links are the outputs: with three links and outs = 1, links 0 and 1 are read
      // and link 2 is written. If outs exceeds link_num, all links count as written.
      const bool written = k + outs >= l.link_num;
      if (written ? !writable(mtype) : !readable(mtype)) return "layer link without storage";
    }
    return nullptr;
  }

  const uint8_t* img_;
  size_t len_;
  Header h_{};
};

}  // namespace

// The result points to a string literal, so the caller has nothing to free.
const char* check_image(const uint8_t* image, size_t len) { return Checker(image, len).run(); }

}  // namespace znn::zm2
