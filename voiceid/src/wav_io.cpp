/*
 * Turns a 32-bit WAV recording into raw float32 files in two stages that meet on disk.
 * get_single_channel parses the header, keeps channel 0 and writes single_channel.pcm;
 * resample_single_channel reads that file back, limits it to 15 s at 16 kHz, normalises it and
 * writes output.pcm beside it. The raw files carry no header, so the caller has to pass the sample
 * rate from the first stage to the second. WavFile owns the open handle, and a successful
 * wav_read_open leaves it at the first data byte.
 */
#include "wav_io.h"

#include <speex/speex_resampler.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/files.h"
#include "platform/paths.h"
#include "vid_log.h"

namespace qkvid {

namespace {

// Sub-format GUID {00000001-0000-0010-8000-00AA00389B71}: integer PCM.
constexpr uint8_t kPcmGuid[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                  0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// Seeking past the end of a file succeeds, so a chunk that claims too many bytes is noticed by the
// next header read, not here.
bool skip(FILE* f, uint64_t n) { return std::fseek(f, static_cast<long>(n), SEEK_CUR) == 0; }

// After a chunk of odd size: its zero pad byte when the writer put one.
void skip_pad(FILE* f, uint32_t size) {
  // RIFF pads odd chunks to an even length, but some writers leave the pad out. After a 5-byte
  // chunk a zero byte is consumed, while a 'd' is put back because it already starts the next
  // chunk id.
  if ((size & 1u) == 0) return;
  const int c = std::fgetc(f);
  if (c != 0 && c != EOF) std::ungetc(c, f);
}

// Clearing the pointer makes a second call harmless: GetSampleRate closes explicitly and the
// destructor then runs on the same object.
void close_wav(WavFile& w) {
  if (w.file != nullptr) std::fclose(w.file);
  w.file = nullptr;
  w.open = false;
}

std::string join(const std::string& folder, const char* name) {
  if (folder.empty()) return name;
  const char last = folder.back();
  if (last == '/' || last == '\\') return folder + name;
  return folder + "/" + name;
}

}  // namespace

WavFile::~WavFile() { close_wav(*this); }

std::string folder_of_path(const std::string& path) {
  size_t p = path.rfind('\\');
  if (p == std::string::npos) p = path.rfind('/');
  return p == std::string::npos ? std::string() : path.substr(0, p);
}

// On success the file position is at the sample data and data_size is set; on failure the handle
// is closed again. The object may be reused, since an earlier file is closed first.
bool wav_read_open(WavFile& w, const std::string& path) {
  close_wav(w);
  // Must follow close_wav: the assignment overwrites the file pointer, and an open handle would
  // leak.
  w = WavFile{};
  const std::string native = platform::native_path(path);
  w.file = std::fopen(native.c_str(), "rb");
  if (w.file == nullptr) {
    VID_LOG("fopen fail");
    std::printf("Qorvak: wav_file: %s cannot open read \n", path.c_str());
    return false;
  }
  std::fseek(w.file, 0, SEEK_END);
  const long file_size = std::ftell(w.file);
  std::fseek(w.file, 0, SEEK_SET);

  uint8_t riff[12];
  if (std::fread(riff, 1, 12, w.file) != 12 || std::memcmp(riff, "RIFF", 4) != 0 ||
      std::memcmp(riff + 8, "WAVE", 4) != 0) {
    VID_LOG("wav file error");
    VID_LOG("Qorvak: wav_file:format error! Tag1 = 0x%x, Tag2 = 0x%x", le32(riff), le32(riff + 8));
    close_wav(w);
    return false;
  }
  std::memcpy(w.fmt_hdr.RIFF, riff, 4);
  w.fmt_hdr.ChunkSize = le32(riff + 4);
  std::memcpy(w.fmt_hdr.WAVE, riff + 8, 4);

  // Walk the chunks by their sizes: a byte search could stop inside the
  // text of a LIST chunk.
  bool have_fmt = false;
  // Set for one round, so the 'fact' warning looks just at the chunk directly after 'fmt '. It is
  // a warning and does not stop the read.
  bool after_fmt = false;
  for (;;) {
    uint8_t ch[8];
    if (std::fread(ch, 1, 8, w.file) != 8) break;
    const uint32_t size = le32(ch + 4);
    if (after_fmt && w.fmt_hdr.AudioFormat == kWaveFormatExtensible && std::memcmp(ch, "fact", 4) != 0) {
      std::printf("Warning non pcm file should have 'fact' chunk\n");
    }
    after_fmt = false;
    if (std::memcmp(ch, "fmt ", 4) == 0 && !have_fmt) {
      uint8_t body[40] = {};
      // 16 bytes cover the fields up to bitsPerSample; a shorter chunk cannot fill the header and
      // ends the walk in the error path below.
      if (size < 16) break;
      const uint32_t take = size < 40 ? size : 40;
      if (std::fread(body, 1, take, w.file) != take) break;
      std::memcpy(w.fmt_hdr.fmt, ch, 4);
      w.fmt_hdr.SubchunkSize = size;
      w.fmt_hdr.AudioFormat = le16(body);
      w.fmt_hdr.NumOfChan = le16(body + 2);
      w.fmt_hdr.SamplesRate = le32(body + 4);
      w.fmt_hdr.bytesPerSec = le32(body + 8);
      w.fmt_hdr.boockAlign = le16(body + 12);
      w.fmt_hdr.bitsPerSample = le16(body + 14);
      // The sub-format GUID occupies bytes 24 to 39, so it counts as present when all 40 bytes
      // were read.
      if (w.fmt_hdr.AudioFormat == kWaveFormatExtensible && take >= 40) {
        std::memcpy(w.subformat, body + 24, 16);
        w.has_subformat = true;
      }
      // Steps over what did not fit in body: a 50-byte chunk has 40 bytes read and 10 skipped
      // here.
      if (!skip(w.file, static_cast<uint64_t>(size - take))) break;
      skip_pad(w.file, size);
      have_fmt = true;
      after_fmt = true;
      continue;
    }
    if (std::memcmp(ch, "data", 4) == 0) {
      // Samples cannot be interpreted before the format is known, so a data chunk ahead of 'fmt '
      // is refused.
      if (!have_fmt) break;
      const long here = std::ftell(w.file);
      const uint64_t left = file_size > here ? static_cast<uint64_t>(file_size - here) : 0;
      // The header's size is not relied on: with 0xFFFFFFFF declared and 1000 bytes left in the
      // file, data_size becomes 1000. This also bounds the buffer get_single_channel allocates.
      w.data_size = static_cast<uint32_t>(size < left ? size : left);
      // get_single_channel divides by the channel count, so zero has to be refused here.
      if (w.fmt_hdr.NumOfChan == 0) {
        VID_LOG("wav file error: no channels");
        close_wav(w);
        return false;
      }
      w.bytes_read = 0;
      w.open = true;
      VID_LOG("wav_read_open succ");
      return true;
    }
    // Other chunks land here, a second 'fmt ' included, so the first format stays in force.
    if (!skip(w.file, size)) break;
    skip_pad(w.file, size);
  }
  VID_LOG("wav file error: no data chunk");
  close_wav(w);
  return false;
}

int GetSampleRate(const std::string& path) {
  WavFile w;
  if (!wav_read_open(w, path)) {
    VID_LOG("wav_read_open fail in GetSampleRate");
    return 0;
  }
  VID_LOG("source_file.fmt_hdr.SamplesRate %d", static_cast<int>(w.fmt_hdr.SamplesRate));
  const int rate = static_cast<int>(w.fmt_hdr.SamplesRate);
  close_wav(w);
  return rate;
}

size_t resample_once(const float* in, size_t count, int in_rate, int out_rate, float* out, size_t capacity) {
  int err = 0;
  SpeexResamplerState* st = speex_resampler_init(1, static_cast<spx_uint32_t>(in_rate),
                                                 static_cast<spx_uint32_t>(out_rate), 10, &err);
  if (st == nullptr) return 0;
  spx_uint32_t in_len = static_cast<spx_uint32_t>(count);
  spx_uint32_t out_len = static_cast<spx_uint32_t>(capacity);
  // Both lengths are in-out: out_len enters as the capacity and leaves as the number of samples
  // made. Input not consumed by this call is dropped with the state.
  speex_resampler_process_float(st, 0, in, &in_len, out, &out_len);
  speex_resampler_destroy(st);
  return out_len;
}

std::string get_single_channel(const std::string& wav_path, const std::string& out_folder) {
  WavFile w;
  if (!wav_read_open(w, wav_path)) {
    VID_LOG("wav_read_open fail");
    return {};
  }
  const FmtHdr& h = w.fmt_hdr;
  // Counts 4-byte values over all channels, not frames; the width is checked further down, before
  // the values are used.
  const uint32_t samples = w.data_size / 4;
  VID_LOG("samples %d, bit_width %d, sample_rate %d, format %d, channels %d", static_cast<int>(samples),
          h.bitsPerSample, static_cast<int>(h.SamplesRate), h.AudioFormat, h.NumOfChan);
  std::printf("------------file header-----------\n");
  std::printf("char\t\t\tRIFF[4]:%.4s\n", h.RIFF);
  std::printf("unsigned int\tChunkSize:%d\n", static_cast<int>(h.ChunkSize));
  std::printf("char\t\t\tWAVE[4]:%.4s\n", h.WAVE);
  std::printf("char\t\t\tfmt[4]:%.4s\n", h.fmt);
  std::printf("unsigned int\tSubchunkSize:%d\n", static_cast<int>(h.SubchunkSize));
  std::printf("unsigned short\tAudioFormat:%d\n", h.AudioFormat);
  std::printf("unsigned short\tNumOfChan:%d\n", h.NumOfChan);
  std::printf("unsigned int\tSamplesRate:%d\n", static_cast<int>(h.SamplesRate));
  std::printf("unsigned int\tbytesPerSec:%d\n", static_cast<int>(h.bytesPerSec));
  std::printf("unsigned short\tboockAlign:%d\n", h.boockAlign);
  std::printf("unsigned short\tbitsPerSample:%d\n", h.bitsPerSample);
  std::printf("------------------------------------\n");
  const uint32_t rate = h.SamplesRate;
  if (h.bitsPerSample != 32 || (rate != 16000 && rate != 44100 && rate != 48000)) {
    VID_LOG("file format error,the file must be 32 bitwidth and 16k,48k sample rate,input file format %d "
            "bitwidth %d sample rate",
            h.bitsPerSample, static_cast<int>(rate));
    return {};
  }
  // Integer PCM in an extensible header is refused, whereas plain format 1 is converted below.
  if (h.AudioFormat == kWaveFormatExtensible && w.has_subformat &&
      std::memcmp(w.subformat, kPcmGuid, 16) == 0) {
    VID_LOG("file codec format error,the file must be codeced with IEEE float,input file format 32bit int");
    return {};
  }
  // Zero-filled, so a short read leaves silence at the end instead of undefined samples.
  std::vector<float> data(samples, 0.0f);
  const size_t got = std::fread(data.data(), 4, samples, w.file);
  w.bytes_read += got * 4;
  if (h.AudioFormat == 1) {
    // Plain PCM at 32 bits holds integers, not float bit patterns.
    for (size_t i = 0; i < got; ++i) {
      int32_t v;
      std::memcpy(&v, &data[i], 4);
      // Dividing by 2^31 maps the int32 range to -1 .. 1: 1073741824 gives 0.5 and -2147483648
      // gives -1. A double holds every int32 exactly, so rounding happens once, in the cast to
      // float.
      data[i] = static_cast<float>(static_cast<double>(v) / 2147483648.0);
    }
  }
  VID_LOG("wav read end");
  std::printf("wav read end\n");

  const std::string out_path = join(out_folder, "single_channel.pcm");
  std::printf("single channel file name %s\n", out_path.c_str());
  FILE* out = platform::open_nofollow(platform::native_path(out_path), "wb");
  if (out == nullptr) {
    VID_LOG("open single_channel.pcm failed");
    std::printf("open single_channel.pcm failed\n");
    return {};
  }
  // An incomplete last frame is dropped: 7 values in 2 channels make 3 frames, read at indexes 0,
  // 2 and 4.
  const size_t frames = samples / h.NumOfChan;
  std::vector<float> ch0(frames);
  for (size_t k = 0; k < frames; ++k) ch0[k] = data[k * h.NumOfChan];
  if (rate == 44100) {
    // Room for the whole recording at the higher rate.
    const size_t cap = (frames * 48000 + 44099) / 44100;
    std::vector<float> up(cap, 0.0f);
    // cap is rounded up (44100 frames give 48000), but the resampler may make fewer samples, so
    // just the produced count is written.
    const size_t made = resample_once(ch0.data(), frames, 44100, 48000, up.data(), cap);
    std::fwrite(up.data(), 4, made, out);
  } else {
    std::fwrite(ch0.data(), 4, frames, out);
  }
  std::fclose(out);
  VID_LOG("get single channel end");
  std::printf("get single channel end\n");
  return out_path;
}

void normalize_peak(float* samples, unsigned count) {
  float p = 0.0f;
  for (unsigned i = 0; i < count; ++i) {
    if (std::fabs(samples[i]) > std::fabs(p)) p = samples[i];
  }
  // Silence and an empty buffer have no peak to divide by and stay as they are.
  if (p == 0.0f) return;
  const float d = static_cast<float>(static_cast<double>(p) + 1e-6);
  for (unsigned i = 0; i < count; ++i) samples[i] /= d;
}

std::string resample_single_channel(const std::string& single_path, int rate) {
  FILE* in = std::fopen(platform::native_path(single_path).c_str(), "rb");
  if (in == nullptr) {
    std::printf("%s\n", "open single channel file failed!");
    return {};
  }
  std::fseek(in, 0, SEEK_END);
  const long total = std::ftell(in) / 4;
  std::fseek(in, 0, SEEK_SET);
  // 720000 samples are 15 s at 48 kHz; a third of that is 240000, the size of buf, so capacity
  // cannot exceed the buffer.
  const long n = total < 720000 ? total : 720000;
  const size_t capacity = static_cast<size_t>(n / 3);
  VID_LOG("single channel sample_size = [ %ld ] resampler sample size = [ %ld ]", total, n);
  std::vector<float> buf(240000, 0.0f);
  size_t count = 0;
  // The rate must describe the file as written, which is 48000 for a 44.1 kHz recording. A rate
  // other than 48000 or 16000 leaves count at 0 and output.pcm empty.
  if (rate == 48000) {
    std::vector<float> src(static_cast<size_t>(n), 0.0f);
    const size_t got = std::fread(src.data(), 4, src.size(), in);
    count = resample_once(src.data(), got, 48000, 16000, buf.data(), capacity);
    VID_LOG("resampler done");
  } else if (rate == 16000) {
    const size_t want = static_cast<size_t>(total < 240000 ? total : 240000);
    count = std::fread(buf.data(), 4, want, in);
  }
  std::fclose(in);
  normalize_peak(buf.data(), static_cast<unsigned>(count));
  VID_LOG("already normalize");
  std::string folder = folder_of_path(single_path);
  const std::string out_path = folder.empty() ? std::string("output.pcm") : folder + "/output.pcm";
  FILE* out = platform::open_nofollow(platform::native_path(out_path), "wb");
  if (out == nullptr) {
    VID_LOG("open %s failed", out_path.c_str());
    return {};
  }
  std::fwrite(buf.data(), 4, count, out);
  std::fclose(out);
  return out_path;
}

std::string private_work_dir() {
  const std::string root = platform::root();
  if (!platform::make_dirs(root)) return {};
  const std::string dir = root + "/QorvakVoiceId";
  // An existing entry is accepted for now, as mkdir does not say what it is; the lstat below
  // decides.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return {};
  struct stat st{};
  // lstat does not follow links, so a link to a directory fails S_ISDIR instead of passing as its
  // target.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return {};
  // A folder of ours left with wider permissions, say 0755, is narrowed to 0700, and refused if
  // that fails.
  if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return {};
  return dir;
}

}  // namespace qkvid
