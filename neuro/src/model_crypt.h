// The encrypted model container: a 16-byte header block (N data blocks, P
// padding bytes in the last one) and the plain file's 16-byte blocks, each
// encrypted on its own with AES-128 (no chaining).
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace neuro {

using ModelKey = std::array<uint8_t, 16>;

// The container key: the setting QORVAK_NEURO_MODEL_KEY (32 hexadecimal
// digits), else the key the containers have always been written with.
// False when the setting is present but malformed.
bool model_key(ModelKey& key);

// The whole plain content of a container. False, with `out` empty, when the
// file can't be read or its header does not describe it (length other than
// 16 × (N + 1), or P above 15 or beyond the data).
bool decrypt_model_file(const std::string& path, const uint8_t* key, std::vector<uint8_t>& out);
bool encrypt_model_file(const char* plain_path, const char* container_path, const uint8_t* key);
bool decrypt_model_to_file(const char* container_path, const char* plain_path, const uint8_t* key);

// One AES-128 block operation, for checking the cipher itself.
bool aes128_encrypt_block(const uint8_t* key, const uint8_t in[16], uint8_t out[16]);

}  // namespace neuro
