"""Writes IR v11 networks (.xml text with its .bin weights) as the runtime's
reader loads them: layers with numbered ports, constants as byte ranges of
the weights file, and edges from an output port to an input port. The
layout follows the C++ test writer (ovrt/tests/ir_writer.h)."""
from xml.sax.saxutils import quoteattr

import numpy as np


class Port:
    """One output of a layer."""

    def __init__(self, layer, port=0):
        self.layer, self.port = layer, port

    def out(self, k):
        return Port(self.layer, k)


class IrWriter:
    def __init__(self, name="network"):
        self.net_name = name
        self.layers = []
        self.bin = bytearray()

    def _add(self, name, type_, version, attrs, inputs, outputs=1, names=None, dims=None):
        self.layers.append(dict(name=name, type=type_, version=version, attrs=attrs or {}, inputs=list(inputs),
                                outputs=outputs, names=names or {}, dims=dims or {}))
        return Port(len(self.layers) - 1)

    def parameter(self, name, shape):
        """An f32 input port named `name`."""
        return self._add(name, "Parameter", "opset1",
                         {"shape": ",".join(map(str, shape)), "element_type": "f32"}, [],
                         names={0: [name]}, dims={0: list(shape)})

    def constant(self, values, dtype="f32"):
        """A constant of the array's shape, stored as f32 or i64."""
        a = np.asarray(values, dtype=np.float32 if dtype == "f32" else np.int64)
        offset = len(self.bin)
        self.bin += a.astype("<f4" if dtype == "f32" else "<i8").tobytes()
        n = len(self.layers)
        return self._add("const%d" % n, "Const", "opset1",
                         {"element_type": dtype, "shape": ",".join(map(str, a.shape)), "offset": str(offset),
                          "size": str(len(self.bin) - offset)}, [], dims={0: list(a.shape)})

    def ints(self, values):
        return self.constant(list(values), "i64")

    def op(self, type_, inputs, attrs=None, version="opset1", outputs=1):
        return self._add("%s%d" % (type_, len(self.layers)), type_, version,
                         {k: str(v) for k, v in (attrs or {}).items()}, inputs, outputs)

    def name(self, port, names):
        """Names of an output port: the names the engine's strategies match."""
        self.layers[port.layer]["names"][port.port] = list(names)

    def result(self, port):
        self._add("result%d" % len(self.layers), "Result", "opset1", {}, [port], outputs=0)

    def xml(self):
        o = ['<?xml version="1.0"?>', '<net name=%s version="11">' % quoteattr(self.net_name), "<layers>"]
        for i, l in enumerate(self.layers):
            o.append('<layer id="%d" name=%s type="%s" version="%s">' % (i, quoteattr(l["name"]), l["type"],
                                                                       l["version"]))
            if l["attrs"]:
                o.append("<data %s/>" % " ".join("%s=%s" % (k, quoteattr(v)) for k, v in sorted(l["attrs"].items())))
            if l["inputs"]:
                o.append("<input>")
                o.extend('<port id="%d"/>' % j for j in range(len(l["inputs"])))
                o.append("</input>")
            if l["outputs"]:
                o.append("<output>")
                for j in range(l["outputs"]):
                    names = l["names"].get(j)
                    text = ' names=%s' % quoteattr(",".join(n.replace(",", "\\,") for n in names)) if names else ""
                    dims = "".join("<dim>%d</dim>" % d for d in l["dims"].get(j, []))
                    o.append('<port id="%d" precision="FP32"%s>%s</port>' % (len(l["inputs"]) + j, text, dims))
                o.append("</output>")
            o.append("</layer>")
        o.append("</layers>")
        o.append("<edges>")
        for i, l in enumerate(self.layers):
            for j, p in enumerate(l["inputs"]):
                o.append('<edge from-layer="%d" from-port="%d" to-layer="%d" to-port="%d"/>'
                         % (p.layer, len(self.layers[p.layer]["inputs"]) + p.port, i, j))
        o.append("</edges>")
        o.append("</net>")
        return "\n".join(o) + "\n"

    def save(self, stem):
        """Writes stem.xml and stem.bin; returns the .xml path."""
        with open(stem + ".xml", "w") as f:
            f.write(self.xml())
        with open(stem + ".bin", "wb") as f:
            f.write(bytes(self.bin))
        return stem + ".xml"
