// The op-code table: each code bound to its preparation and run routines.
//
// Preparation runs once per layer at graph creation: it reserves the layer's
// scratch (LayerScratch) and persistent buffers and checks its configuration
// against the image, so that no run reads or writes outside its tensors; it
// returns 0 or a status word. Any arena shortfall marks the graph failed, so
// a graph never runs with a missing buffer.
#include "znn/ops.h"

namespace znn {
namespace {

const znn_op_def kOps[] = {
    {1, "layer_norm", 6, 1, op_layer_norm_init, op_layer_norm_run},
    {2, "conv1", 12, 1, op_conv1_init, op_conv1_run},
    {3, "conv1", 12, 1, op_conv1_init, op_conv1_run},
    {4, "tcn", 8, 1, op_tcn_init, op_tcn_run},
    {5, "lstm", 4, 1, op_lstm_init, op_lstm_run},
    {6, "fc", 6, 1, op_fc_init, op_fc_run},
    {7, "trans", 16, 1, op_trans_init, op_trans_run},
    {8, "mean", 2, 1, op_mean_init, op_mean_run},
    {9, "prod", 2, 1, op_prod_init, op_prod_run},
    {10, "concat", 0, 1, op_concat_init, op_concat_run},
    {11, "group_fc", 6, 1, op_group_fc_init, op_group_fc_run},
    {12, "group_glu", 10, 1, op_group_glu_init, op_group_glu_run},
    // gru and gru2 choose their integer or float run routine at set-up.
    {13, "gru", 8, 1, op_gru_init, op_gru_run},
    {14, "gru2", 6, 1, op_gru2_init, op_gru2_run},
    {15, "add", 2, 1, op_add_init, op_add_run},
    {16, "mac", 2, 1, op_mac_init, op_mac_run},
    {17, "cnn2", 14, 1, op_cnn2_init, op_cnn2_run},
    {18, "xcorr", 4, 1, op_xcorr_init, op_xcorr_run},
    {19, "pad_layer_norm", 12, 1, op_pad_layer_norm_init, op_pad_layer_norm_run},
    {20, "frame_group_norm", 8, 1, op_frame_group_norm_init, op_frame_group_norm_run},
    {21, "group_fc_t", 8, 1, op_group_fc_t_init, op_group_fc_t_run},
    {22, "group_mask", 12, 1, op_group_mask_init, op_group_mask_run},
    {23, "cnn2h", 14, 1, op_cnn2h_init, op_cnn2h_run},
    {24, "vscale", 4, 1, op_vscale_init, op_vscale_run},
    {25, "concat2", 0, 1, op_concat2_init, op_concat2_run},
    {26, "batch_norm", 2, 1, op_batch_norm_init, op_batch_norm_run},
    {27, "btnk", 12, 1, op_btnk_init, op_btnk_run},
    {102, "chunk", 8, 2, op_chunk_init, op_chunk_run},
    {103, "cat_c", 4, 1, op_cat_c_init, op_cat_c_run},
    {105, "copy", 4, 1, op_copy_init, op_copy_run},
    {109, "add_mean", 2, 1, op_add_mean_init, op_add_mean_run},
    {110, "vmul", 2, 1, op_vmul_init, op_vmul_run},
    {116, "mean_var", 12, 1, op_mean_var_init, op_mean_var_run},
    {117, "norm", 2, 1, op_norm_init, op_norm_run},
    {118, "fc_gn", 6, 1, op_fc_gn_init, op_fc_gn_run},
};

}  // namespace

const znn_op_def* znn_find_op(uint16_t code) {
  for (const znn_op_def& op : kOps) {
    if (op.code == code) return &op;
  }
  return nullptr;
}

}  // namespace znn
