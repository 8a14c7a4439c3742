// The encrypted model container: the cipher, the layout, refusals of
// containers that do not match their header, and an encrypted model pair.
#include <cstdio>
#include <cstring>

#include "model_crypt.h"
#include "neuro_test_util.h"

using namespace neurotest;

namespace {

std::vector<uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

std::string hex(const uint8_t* p, size_t n) {
  std::string s;
  // Room for two digits and the terminating NUL.
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, "%02x", p[i]);
    s += b;
  }
  return s;
}

// EXPECT is used because ASSERT cannot return from a function that yields a value.
neuro::ModelKey default_key() {
  neuro::ModelKey k;
  EXPECT_TRUE(neuro::model_key(k));
  return k;
}

// Decrypts one block with the key, for looking at headers.
std::vector<uint8_t> header_of(const std::string& container, const neuro::ModelKey& key) {
  // Decrypting is encrypting's inverse: find the plain header by trying the
  // container's first block through a one-block container of our own.
  std::string c = qktest::read_file(container);
  // The helper container is written beside the one being examined and stays there.
  std::string one = container + ".hdr";
  // A container whose single data block is the header block.
  uint8_t head[16] = {1, 0, 0, 0, 0, 0, 0, 0}, enc[16];
  neuro::aes128_encrypt_block(key.data(), head, enc);
  // The examined header becomes the only data block of the new container. Decrypting that yields
  // its 16 plain bytes, which works because a block's ciphertext does not depend on its place or
  // its neighbours.
  qktest::write_file(one, std::string(reinterpret_cast<char*>(enc), 16) + c.substr(0, 16));
  std::vector<uint8_t> out;
  EXPECT_TRUE(neuro::decrypt_model_file(one, key.data(), out));
  return out;
}

class CryptTest : public NeuroTest {};

// The published example vector checks the cipher on its own, apart from the container code.
TEST(ModelCipher, Fips197Aes128Vector) {
  uint8_t key[16], plain[16], out[16];
  for (int i = 0; i < 16; ++i) {
    key[i] = uint8_t(i);
    plain[i] = uint8_t(i * 0x11);
  }
  ASSERT_TRUE(neuro::aes128_encrypt_block(key, plain, out));
  EXPECT_EQ(hex(out, 16), "69c4e0d86a7b0430d8cdb78070b4c55a");
}

TEST_F(CryptTest, LayoutAndRoundTripBySize) {
  auto key = default_key();
  // The header holds the block count n and the padding p. For 35 bytes, n is 3 and p is 48 - 35 =
  // 13, and the container has 16 + 48 = 64 bytes. A full last block gets no extra padding block,
  // and an empty file is a header alone.
  struct Case {
    size_t plain;
    uint32_t n, p;
    size_t container;
  } cases[] = {{35, 3, 13, 64}, {32, 2, 0, 48}, {0, 0, 0, 16}, {1, 1, 15, 32}, {16, 1, 0, 32}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    std::string plain(c.plain, '\0');
    for (size_t i = 0; i < plain.size(); ++i) plain[i] = char(0x30 + i * 7);
    std::string src = root.path() + "/p" + std::to_string(c.plain), ctr = src + ".crypt", back = src + ".back";
    qktest::write_file(src, plain);
    ASSERT_TRUE(neuro::encrypt_model_file(src.c_str(), ctr.c_str(), key.data()));
    EXPECT_EQ(qktest::read_file(ctr).size(), c.container);
    auto h = header_of(ctr, key);
    ASSERT_EQ(h.size(), 16u);
    uint32_t n, p;
    std::memcpy(&n, h.data(), 4);
    std::memcpy(&p, h.data() + 4, 4);
    EXPECT_EQ(n, c.n);
    EXPECT_EQ(p, c.p);
    EXPECT_TRUE(std::all_of(h.begin() + 8, h.end(), [](uint8_t b) { return b == 0; }));
    // The old contents must be replaced, not added to.
    std::vector<uint8_t> out{1, 2, 3};
    ASSERT_TRUE(neuro::decrypt_model_file(ctr, key.data(), out));
    EXPECT_EQ(out, bytes_of(plain));
    ASSERT_TRUE(neuro::decrypt_model_to_file(ctr.c_str(), back.c_str(), key.data()));
    EXPECT_EQ(qktest::read_file(back), plain);
  }
}

TEST_F(CryptTest, BlocksAreEncryptedAloneAsTheCommandLineToolDoes) {
  auto key = default_key();
  std::string block = "sixteen byte blk";
  // The length is 3 * 16 + 4 = 52 bytes. With 12 bytes of padding that makes four blocks, and the
  // header brings the container to five.
  std::string plain = block + "0123456789abcdef" + block + "tail";
  std::string src = root.path() + "/plain", ctr = root.path() + "/c.crypt";
  qktest::write_file(src, plain);
  ASSERT_TRUE(neuro::encrypt_model_file(src.c_str(), ctr.c_str(), key.data()));
  std::string c = qktest::read_file(ctr);
  ASSERT_EQ(c.size(), 16u * 5);
  // The first and third data blocks have the same plain text and must have the same ciphertext.
  // The second differs from them.
  EXPECT_EQ(c.substr(16, 16), c.substr(48, 16));
  EXPECT_NE(c.substr(16, 16), c.substr(32, 16));

  // The checks above need no outside program, so only the comparison with openssl is skipped when
  // it is not installed.
  if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl program";
  // The container pads with zero bytes. The test adds the same 12 by hand, and -nopad stops
  // openssl from adding its own.
  std::string padded = plain + std::string(12, '\0');
  std::string pad_path = root.path() + "/padded", ref = root.path() + "/ref";
  qktest::write_file(pad_path, padded);
  std::string cmd = "openssl enc -aes-128-ecb -nopad -K " + hex(key.data(), 16) + " -in '" + pad_path + "' -out '" +
                    ref + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // The header is left out of the comparison, as openssl encrypted only the data.
  EXPECT_EQ(qktest::read_file(ref), c.substr(16));
}

TEST_F(CryptTest, ContainersThatDoNotMatchTheirHeaderAreRefused) {
  auto key = default_key();
  std::string src = root.path() + "/plain", ctr = root.path() + "/c.crypt";
  qktest::write_file(src, std::string(40, 'x'));
  ASSERT_TRUE(neuro::encrypt_model_file(src.c_str(), ctr.c_str(), key.data()));
  std::string good = qktest::read_file(ctr);  // header + 3 blocks
  // Encrypts a header with any chosen counts under the right key, so a refusal comes from the
  // counts and not from a header that cannot be read.
  auto header = [&](uint32_t n, uint32_t p) {
    uint8_t h[16] = {}, enc[16];
    std::memcpy(h, &n, 4);
    std::memcpy(h + 4, &p, 4);
    neuro::aes128_encrypt_block(key.data(), h, enc);
    return std::string(reinterpret_cast<char*>(enc), 16);
  };
  neuro::ModelKey other = key;
  other[0] ^= 1;
  struct Case {
    const char* name;
    std::string bytes;
    const uint8_t* key;
  } cases[] = {
      {"truncated", good.substr(0, 48), key.data()},
      {"extra block", good + good.substr(16, 16), key.data()},
      {"shorter than a header", good.substr(0, 10), key.data()},
      {"padding of a whole block", header(3, 16) + good.substr(16), key.data()},
      {"huge count", header(0xFFFFFFFFu, 0) + good.substr(16), key.data()},
      {"padding without data", header(0, 4), key.data()},
      {"wrong key", good, other.data()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bad = root.path() + "/bad.crypt", out_path = root.path() + "/bad.out";
    qktest::write_file(bad, c.bytes);
    // Starts with a byte in it, so the test can see that a failed call empties the vector.
    std::vector<uint8_t> out{9};
    EXPECT_FALSE(neuro::decrypt_model_file(bad, c.key, out));
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(neuro::decrypt_model_to_file(bad.c_str(), out_path.c_str(), c.key));
  }
  std::vector<uint8_t> out;
  EXPECT_FALSE(neuro::decrypt_model_file(root.path() + "/missing.crypt", key.data(), out));
}

// The setting replaces the built-in key and must be exactly 32 hex digits in either case. A short
// value, a letter outside the hex range and a value one byte too long are each refused.
TEST_F(CryptTest, TheKeyComesFromItsSetting) {
  neuro::ModelKey k;
  ASSERT_TRUE(neuro::model_key(k));
  EXPECT_EQ(hex(k.data(), 16), "9c4e7a2f8b5d31e6a7f4c92b5e8d1a73");
  env.set("QORVAK_NEURO_MODEL_KEY", "000102030405060708090A0B0C0D0E0F");
  ASSERT_TRUE(neuro::model_key(k));
  EXPECT_EQ(hex(k.data(), 16), "000102030405060708090a0b0c0d0e0f");
  for (const char* bad : {"0001", "zz0102030405060708090a0b0c0d0e0f", "000102030405060708090a0b0c0d0e0f00"}) {
    env.set("QORVAK_NEURO_MODEL_KEY", bad);
    EXPECT_FALSE(neuro::model_key(k)) << bad;
  }
}

// Writes <stem>.crypt and <stem>.wcrypt of a network with the given key.
std::string encrypt_pair(const irtest::IrWriter& w, const std::string& stem, const uint8_t* key) {
  // The network is first written in plain form because encrypt_model_file works from file to file.
  // The plain copies are removed at the end, so only the encrypted pair is left for the engine.
  // The returned path names the network file, and the weights share its stem.
  qktest::write_file(stem + ".plainxml", w.xml());
  qktest::write_file(stem + ".plainbin", std::string(w.weights().begin(), w.weights().end()));
  EXPECT_TRUE(neuro::encrypt_model_file((stem + ".plainxml").c_str(), (stem + ".crypt").c_str(), key));
  EXPECT_TRUE(neuro::encrypt_model_file((stem + ".plainbin").c_str(), (stem + ".wcrypt").c_str(), key));
  std::remove((stem + ".plainxml").c_str());
  std::remove((stem + ".plainbin").c_str());
  return stem + ".crypt";
}

TEST_F(CryptTest, AnEncryptedModelPairLoadsAndRuns) {
  enable_log();
  auto key = default_key();
  // The argument 5 is also the value expected in the first output entry below, so both the network
  // and its weights must have been decrypted correctly.
  std::string path = encrypt_pair(accumulator_net(5.0f), dir("enc") + "/model", key.data());
  register_test_strategy(9);
  auto e = make_engine(path, 9);
  ASSERT_TRUE(e->ready) << log_text();
  std::vector<float> in(322, 1.0f), spec(322), mask(161);
  int flag, kind;
  qorvak_inference_engine_process(e.get(), 0, mask.data(), spec.data(), in.data(), 1, 322, &flag, &kind);
  EXPECT_FLOAT_EQ(spec[0], 5.0f);
  // The first digits of the key must not appear in the log.
  EXPECT_EQ(log_text().find("9c4e7a2f"), std::string::npos);
}

TEST_F(CryptTest, AnEncryptedModelUnderAnotherKeyNeedsTheSetting) {
  enable_log();
  uint8_t key[16];
  // The key runs from A0 to AF, which the second case below spells out in hex.
  for (int i = 0; i < 16; ++i) key[i] = uint8_t(0xA0 + i);
  std::string path = encrypt_pair(accumulator_net(), dir("enc") + "/model", key);
  struct Case {
    const char* setting;
    bool ready;
  } cases[] = {{"", false}, {"a0a1a2a3a4a5a6a7a8a9aaabacadaeaf", true}, {"a0a1", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    // The same encrypted pair is used throughout, so only the setting decides whether the engine
    // becomes ready.
    env.set("QORVAK_NEURO_MODEL_KEY", c.setting);
    register_test_strategy(9);
    auto e = make_engine(path, 9);
    EXPECT_EQ(e->ready, c.ready);
  }
  // The log is not cleared between cases, so these checks cover all three engines, including the
  // one that was given the full key.
  std::string log = log_text();
  EXPECT_NE(log.find("Read network failed [ "), std::string::npos);
  EXPECT_EQ(log.find("a0a1a2a3"), std::string::npos);
}

TEST_F(CryptTest, ATruncatedWeightsContainerLeavesTheEngineNotReady) {
  auto key = default_key();
  std::string path = encrypt_pair(accumulator_net(), dir("enc") + "/model", key.data());
  // Asking for the same directory again must return the one that encrypt_pair wrote to.
  std::string w = dir("enc") + "/model.wcrypt";
  std::string bytes = qktest::read_file(w);
  // Cutting exactly one block keeps the size a multiple of 16, so the loss shows only against the
  // block count in the header. The network file stays intact, which leaves the weights as the sole
  // reason for the failure.
  qktest::write_file(w, bytes.substr(0, bytes.size() - 16));
  register_test_strategy(9);
  auto e = make_engine(path, 9);
  EXPECT_FALSE(e->ready);
}

}  // namespace
