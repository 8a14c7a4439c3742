"""Writer of the DNN mask noise suppressors' weight tables (dsp/src/
dnn_ns<kind>_weights.cpp), used by the training kit's exporter
(tools/train).
"""


def literal(v):
    text = "%.6g" % v
    if "." not in text and "e" not in text:
        text += ".0"
    return text + "f"


def write_table_file(path, kind, note, table_lines, layers, dec_layers, biases, function=None):
    """Writes a dnn_ns<kind>_weights.cpp: the header comment (note: its
    lines), the tables (table_lines, in file order) and the function that
    hands them to the network (function: its name, by default
    dnn<kind>_builtin_tables)."""
    function = function or "dnn%d_builtin_tables" % kind
    def refs(prefix, n):
        return "{" + ", ".join("%s%d" % (prefix, i) for i in range(n)) + "}"

    parts = ["W", "B", "Scale", "Shift"] if biases else ["W", "Scale", "Shift"]
    ref_lines = ["      %s," % refs("kEnc" + p, layers) for p in parts]
    ref_lines.append("      {kLstmWIn0, kLstmWIn1}, {kLstmWRec0, kLstmWRec1}, {kLstmB0, kLstmB1},")
    ref_lines += ["      %s," % refs("kDec" + p, dec_layers) for p in parts]
    ref_lines[-1] = ref_lines[-1][:-1] + "};"
    # Each set's tables in a namespace of its own, so that two sets of one
    # kind, which name their tables alike, can share a unity batch.
    space = function + "_data"
    text = ["// " + line for line in note] + [
        '#include "qk_dnn_ns%d.h"' % kind,
        "",
        "namespace qk::dnn {",
        "namespace %s {" % space,
        "",
    ] + table_lines + [
        "",
        "}  // namespace %s" % space,
        "",
        "const Dnn%dTables& %s() {" % (kind, function),
        "  using namespace %s;" % space,
        "  static const Dnn%dTables tables{" % kind,
        "      kInW, kInB,",
    ] + ref_lines + [
        "  return tables;",
        "}",
        "",
        "}  // namespace qk::dnn",
        "",
    ]
    with open(path, "w") as f:
        f.write("\n".join(text))
