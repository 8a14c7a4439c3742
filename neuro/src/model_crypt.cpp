/*
 * Converts model files between plain bytes and a block-encrypted container, on top of OpenSSL's
 * EVP interface. Both decrypting functions run through read_container, which proves the header
 * against the file length and then hands plain blocks to their start and sink callbacks, filling a
 * vector or a file. Encryption goes the other way, writing the data blocks first and the real
 * header last. The functions share no mutable state: each call makes its own cipher context and
 * opens its own files.
 */
#include "model_crypt.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

namespace neuro {
namespace {

constexpr ModelKey kDefaultKey = {0x9c, 0x4e, 0x7a, 0x2f, 0x8b, 0x5d, 0x31, 0xe6,
                                  0xa7, 0xf4, 0xc9, 0x2b, 0x5e, 0x8d, 0x1a, 0x73};

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }  // also wipes the key schedule
};
using Ctx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

struct FileClose {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileClose>;

// ECB without padding: every block on its own.
Ctx make_ctx(const uint8_t* key, bool encrypt) {
  Ctx c(EVP_CIPHER_CTX_new());
  if (!c || EVP_CipherInit_ex(c.get(), EVP_aes_128_ecb(), nullptr, key, nullptr, encrypt ? 1 : 0) != 1) return {};
  // With OpenSSL's default padding left on, decryption would hold back a block, and block() would
  // not get 16 bytes out for 16 in.
  EVP_CIPHER_CTX_set_padding(c.get(), 0);
  return c;
}

bool block(EVP_CIPHER_CTX* c, const uint8_t in[16], uint8_t out[16]) {
  int n = 0;
  return EVP_CipherUpdate(c, out, &n, in, 16) == 1 && n == 16;
}

uint32_t get_le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
void put_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Opens a container and checks its header against its length before any
// data is read; calls sink(block bytes, count) for each data block.
template <class Sink>
bool read_container(const std::string& path, const uint8_t* key, uint64_t& plain_len, Sink&& start, Sink&& sink) {
  File f(std::fopen(path.c_str(), "rb"));
  if (!f) return false;
  if (std::fseek(f.get(), 0, SEEK_END) != 0) return false;
  long len = std::ftell(f.get());
  if (len < 16 || std::fseek(f.get(), 0, SEEK_SET) != 0) return false;
  Ctx c = make_ctx(key, false);
  if (!c) return false;
  uint8_t enc[16], dec[16];
  if (std::fread(enc, 1, 16, f.get()) != 16 || !block(c.get(), enc, dec)) return false;
  // A 40-byte plain file has n = 3 and p = 8: the container is 16 * 4 = 64 bytes and plain_len
  // comes out as 40. Holding n in 64 bits keeps 16 * (n + 1) from wrapping.
  uint64_t n = get_le32(dec), p = get_le32(dec + 4);
  // A truncated or padded container, or a header from the wrong key, would
  // otherwise size the output from garbage or leave zeros in the weights.
  if (uint64_t(len) != 16 * (n + 1) || p > 15 || (n == 0 && p != 0)) return false;
  plain_len = 16 * n - p;
  // Runs only once the header has passed, so a refused container creates or truncates no output.
  // plain_len must be set by now, since a start callback may size its output from it.
  if (!start(nullptr, 0)) return false;
  for (uint64_t i = 1; i <= n; ++i) {
    if (std::fread(enc, 1, 16, f.get()) != 16 || !block(c.get(), enc, dec)) return false;
    if (!sink(dec, i == n ? size_t(16 - p) : size_t(16))) return false;
  }
  OPENSSL_cleanse(dec, sizeof dec);
  return true;
}

}  // namespace

bool model_key(ModelKey& key) {
  const char* v = std::getenv("QORVAK_NEURO_MODEL_KEY");
  if (!v || !*v) {
    key = kDefaultKey;
    return true;
  }
  // Keeps the digit pairs read below inside the string. A bad digit further on leaves key partly
  // written, so key counts only when the result is true.
  if (std::strlen(v) != 32) return false;
  for (int i = 0; i < 16; ++i) {
    int hi = hex_digit(v[2 * i]), lo = hex_digit(v[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    key[size_t(i)] = uint8_t(hi << 4 | lo);
  }
  return true;
}

bool aes128_encrypt_block(const uint8_t* key, const uint8_t in[16], uint8_t out[16]) {
  Ctx c = make_ctx(key, true);
  return c && block(c.get(), in, out);
}

bool decrypt_model_file(const std::string& path, const uint8_t* key, std::vector<uint8_t>& out) {
  out.clear();
  uint64_t plain_len = 0;
  size_t pos = 0;
  // read_container takes both callbacks as one template type, which two separate lambdas would not
  // satisfy, hence std::function.
  std::function<bool(const uint8_t*, size_t)> start = [&](const uint8_t*, size_t) {
    out.resize(size_t(plain_len));
    return true;
  };
  std::function<bool(const uint8_t*, size_t)> sink = [&](const uint8_t* b, size_t k) {
    std::memcpy(out.data() + pos, b, k);
    pos += k;
    return true;
  };
  if (!read_container(path, key, plain_len, start, sink)) {
    out.clear();
    return false;
  }
  return true;
}

bool decrypt_model_to_file(const char* container_path, const char* plain_path, const uint8_t* key) {
  File out;
  uint64_t plain_len = 0;
  std::function<bool(const uint8_t*, size_t)> start = [&](const uint8_t*, size_t) {
    out.reset(std::fopen(plain_path, "wb"));
    return bool(out);
  };
  std::function<bool(const uint8_t*, size_t)> sink = [&](const uint8_t* b, size_t k) {
    return std::fwrite(b, 1, k, out.get()) == k;
  };
  if (!read_container(container_path, key, plain_len, start, sink)) return false;
  // release() keeps the wrapper from closing the file a second time; the fclose result reports
  // buffered writes that fail late.
  return std::fclose(out.release()) == 0;
}

bool encrypt_model_file(const char* plain_path, const char* container_path, const uint8_t* key) {
  File in(std::fopen(plain_path, "rb"));
  if (!in) return false;
  File out(std::fopen(container_path, "wb"));
  if (!out) return false;
  Ctx c = make_ctx(key, true);
  if (!c) return false;
  uint8_t plain[16] = {}, enc[16];
  // Reserves the header's place, since count and pad are known only after the whole input has been
  // read.
  if (std::fwrite(plain, 1, 16, out.get()) != 16) return false;
  uint32_t count = 0, pad = 0;
  for (;;) {
    size_t got = std::fread(plain, 1, 16, in.get());
    if (got == 0) break;
    ++count;
    if (got < 16) {
      pad = uint32_t(16 - got);
      // Clears bytes left from the previous block. A 40-byte input ends with got = 8, so pad is 8.
      std::memset(plain + got, 0, 16 - got);
    }
    if (!block(c.get(), plain, enc) || std::fwrite(enc, 1, 16, out.get()) != 16) return false;
    if (got < 16) break;
  }
  // fread comes back short on an error as well as at the end of the file; only ferror tells them
  // apart.
  if (std::ferror(in.get())) return false;
  uint8_t header[16] = {};
  put_le32(header, count);
  put_le32(header + 4, pad);
  if (!block(c.get(), header, enc) || std::fseek(out.get(), 0, SEEK_SET) != 0 ||
      std::fwrite(enc, 1, 16, out.get()) != 16)
    return false;
  OPENSSL_cleanse(plain, sizeof plain);
  return std::fclose(out.release()) == 0;
}

}  // namespace neuro
