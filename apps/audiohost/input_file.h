// The input rules of every mode of the host: recordings and documents are
// regular files (a FIFO nobody writes or a device would block or never
// end), and a document is read only up to the module host's limit.
#pragma once
#include <sys/types.h>

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace audiohost {

// What a file that is not a regular file is, for a message: "a directory",
// "a FIFO", "a character device", ...
std::string fileKind(mode_t mode);

// A read-only descriptor of the regular file at path, or -1 with a message
// naming what (e.g. "microphone recording"). The open cannot block: a FIFO
// is opened without waiting for a writer and then refused.
int openRegularInput(const std::string& path, const char* what, std::string* error);

// The whole text of the regular file at path, refused (with a message)
// when it is not one or holds more than max_bytes; the bytes are counted as
// they are read, so a file that grows while it is read is caught too.
bool readDocument(const std::string& path, const char* what, size_t max_bytes, std::string* text,
                  std::string* error);

// Parses a document's text as one JSON object. False with a message that
// names the document (named) and says what is wrong: empty, the JSON
// library's line and column of a syntax error, or the type the top level
// has instead of an object.
bool parseObject(const std::string& text, const std::string& named, nlohmann::json* doc, std::string* error);

}  // namespace audiohost
