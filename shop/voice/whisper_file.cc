// Walks a whisper.cpp model file's layout.
#include "shop/voice/whisper_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace shop::voice {

namespace {

constexpr uint32_t kMagic = 0x67676d6c;  // "ggml"

// Bytes per block and elements per block of the ggml tensor types, by type
// number; {0, 0} for numbers that name no type.
struct tensorType {
  uint32_t bytes;   // size of one block
  uint32_t blocks;  // elements in one block
};
constexpr tensorType kTypes[] = {
    {4, 1},     {2, 1},    {18, 32},  {20, 32},  {0, 0},    {0, 0},    {22, 32},  {24, 32},  {34, 32},
    {36, 32},   {84, 256}, {110, 256}, {144, 256}, {176, 256}, {210, 256}, {292, 256}, {66, 256}, {74, 256},
    {98, 256},  {50, 256}, {18, 32},  {110, 256}, {82, 256}, {136, 256}, {1, 1},    {2, 1},    {4, 1},
    {8, 1},     {8, 1},    {56, 256}, {2, 1},    {0, 0},    {0, 0},    {0, 0},    {54, 256}, {66, 256},
    {0, 0},     {0, 0},    {0, 0},    {17, 32},  {36, 64},  {18, 128},
};

// Upper bounds far above any whisper model, so a damaged header cannot
// make the loader allocate without limit.
constexpr int32_t kMaxHeader = 1 << 20;     // any header number
constexpr int64_t kMaxFilters = 1 << 24;    // mel filter values
constexpr uint32_t kMaxToken = 1 << 16;     // bytes of one vocabulary entry
constexpr int32_t kMaxName = 1024;          // bytes of a tensor name
constexpr int64_t kMaxElements = INT32_MAX; // the loader counts elements in 32 bits

// What whisper.cpp needs of every model: its special tokens sit at fixed
// ids up to the English-only vocabulary's size, a transcription starts with
// four tokens, and its frames of 400 samples have 201 frequency bins.
constexpr int32_t kMinVocab = 51864;
constexpr int32_t kMinTextContext = 4;
constexpr int32_t kFilterColumns = 201;

// Reads the file front to back.
class walker {
 public:
  walker(uint64_t size, const ModelBytes& read) : size_(size), read_(read) {}
  uint64_t left() const { return size_ - at_; }
  bool i32(int32_t* v) {
    char b[4];
    if (left() < 4 || !read_(at_, 4, b)) return false;
    std::memcpy(v, b, 4);  // the format is little-endian, as this machine is
    at_ += 4;
    return true;
  }
  bool skip(uint64_t n) {
    if (left() < n) return false;
    at_ += n;
    return true;
  }

 private:
  uint64_t size_;          // bytes in the file
  const ModelBytes& read_; // the file's bytes
  uint64_t at_ = 0;        // the next byte to read
};

base::Error bad(const std::string& what) { return base::Error::New("model file: " + what); }

}  // namespace

base::Error checkWhisperLayout(uint64_t size, const ModelBytes& read) {
  walker w(size, read);
  int32_t magic = 0;
  if (!w.i32(&magic) || static_cast<uint32_t>(magic) != kMagic) return bad("not a whisper model");
  int32_t header[11];
  for (int32_t& h : header) {
    if (!w.i32(&h)) return bad("ends inside the header");
  }
  for (int i = 0; i < 10; ++i) {
    if (header[i] <= 0 || header[i] > kMaxHeader) return bad(fmt::format("header number {} out of range", i + 1));
  }
  // whisper.cpp takes the rest of these on trust: a smaller vocabulary
  // indexes its fixed special-token ids out of bounds, a width its heads do
  // not divide ends the process in ggml, and a text context shorter than
  // the four tokens that start every transcription overruns it.
  if (header[0] < kMinVocab) return bad(fmt::format("vocabulary of {} below {}", header[0], kMinVocab));
  if (header[2] != header[6]) return bad("audio and text widths differ");
  if (header[2] % header[3] != 0 || header[6] % header[7] != 0) return bad("heads do not divide the width");
  if (header[5] < kMinTextContext) return bad(fmt::format("text context of {} below {}", header[5], kMinTextContext));
  // ggml ends the process on a weight type it has no tensor type for.
  const int32_t ftype = header[10] % 1000;
  if (header[10] < 0 || (ftype >= 4 && ftype <= 6) || ftype > 27) {
    return bad(fmt::format("unknown weight type {}", header[10]));
  }

  int32_t mel = 0, fft = 0;
  if (!w.i32(&mel) || !w.i32(&fft)) return bad("ends inside the mel filters");
  if (mel < 0 || fft < 0 || int64_t(mel) * fft > kMaxFilters) return bad("mel filters out of range");
  // The spectrogram has as many bands as the filters have rows, and the
  // encoder's input as many as the header says: more rows overrun it.
  if (mel != header[9] || fft != kFilterColumns) {
    return bad(fmt::format("mel filters of {} x {}, not {} x {}", mel, fft, header[9], kFilterColumns));
  }
  if (!w.skip(uint64_t(mel) * fft * 4)) return bad("ends inside the mel filters");

  int32_t tokens = 0;
  if (!w.i32(&tokens)) return bad("ends inside the vocabulary");
  // whisper.cpp names the tokens past the file's own, and stops the process
  // when the file has more than the header.
  if (tokens < 0) return bad("vocabulary size out of range");
  if (tokens > header[0]) return bad(fmt::format("vocabulary of {} entries, more than {}", tokens, header[0]));
  for (int32_t i = 0; i < tokens; ++i) {
    int32_t len = 0;
    if (!w.i32(&len)) return bad("ends inside the vocabulary");
    if (static_cast<uint32_t>(len) > kMaxToken) return bad(fmt::format("vocabulary entry {} too long", i));
    if (!w.skip(static_cast<uint32_t>(len))) return bad("ends inside the vocabulary");
  }

  int tensors = 0;
  while (w.left() > 0) {
    int32_t dims = 0, name = 0, type = 0;
    if (!w.i32(&dims) || !w.i32(&name) || !w.i32(&type)) return bad(fmt::format("ends inside tensor {}", tensors));
    if (dims < 1 || dims > 4) return bad(fmt::format("tensor {} has {} dimensions", tensors, dims));
    if (name < 1 || name > kMaxName) return bad(fmt::format("tensor {} has a bad name length", tensors));
    if (type < 0 || type >= int32_t(std::size(kTypes)) || kTypes[type].bytes == 0) {
      return bad(fmt::format("tensor {} has an unknown type {}", tensors, type));
    }
    int64_t elements = 1;
    for (int32_t d = 0; d < dims; ++d) {
      int32_t ne = 0;
      if (!w.i32(&ne)) return bad(fmt::format("ends inside tensor {}", tensors));
      if (ne < 1 || ne > kMaxElements || elements * ne > kMaxElements) {
        return bad(fmt::format("tensor {} has a bad shape", tensors));
      }
      elements *= ne;
    }
    const tensorType t = kTypes[type];
    if (elements % t.blocks != 0) return bad(fmt::format("tensor {} has a bad shape", tensors));
    const uint64_t data = uint64_t(elements) / t.blocks * t.bytes;
    if (!w.skip(uint64_t(name)) || !w.skip(data)) return bad(fmt::format("ends inside tensor {}", tensors));
    ++tensors;
  }
  if (tensors == 0) return bad("no tensors");
  return {};
}

base::Error checkWhisperFile(const std::string& path) {
  // Random access without reading the weights: the Env seam has whole-file
  // reads only, and a model is hundreds of megabytes.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Error::Format("open {}: {}", path, std::strerror(errno));
  struct closer {
    int fd;
    ~closer() { ::close(fd); }
  } close{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Error::Format("stat {}: {}", path, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return bad("not a plain file");
  ModelBytes read = [fd](uint64_t offset, size_t n, char* out) {
    size_t got = 0;
    while (got < n) {
      ssize_t r = ::pread(fd, out + got, n - got, static_cast<off_t>(offset + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  };
  return checkWhisperLayout(static_cast<uint64_t>(st.st_size), read);
}

}  // namespace shop::voice
