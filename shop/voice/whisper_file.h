// The layout of a whisper.cpp model file, checked before whisper.cpp reads
// it.
//
// whisper.cpp's own loader does not notice a file that ends early: a model
// cut off inside its header or vocabulary loads as an empty model (which
// then fails inside a transcription), and one cut off inside its weights
// is refused only after the weights were allocated, which that failure
// path does not give back. So a file is walked first, without reading the
// weights: the magic, eleven header numbers, the mel filters, the
// vocabulary, then every tensor (dimensions, name, type, data) up to the
// exact end of the file. The numbers whisper.cpp takes on trust and then
// overruns or aborts on are checked too: a vocabulary below whisper's
// special-token ids or beyond the header's size, heads that do not divide
// the width, a text context under four tokens, mel filters other than the
// header's bands by 201 bins. Whether the tensors are the ones the header
// asks for stays whisper.cpp's check.
//
// Errors: "model file: <what is wrong>" (e.g. "model file: ends inside
// tensor 3"), or the open and read errors.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"

namespace shop::voice {

// Reads `n` bytes at `offset` into `out`; false when they are not all there.
using ModelBytes = std::function<bool(uint64_t offset, size_t n, char* out)>;

// Checks the layout of a model file of `size` bytes read through `read`.
base::Error checkWhisperLayout(uint64_t size, const ModelBytes& read);

// Checks the layout of the model file at `path`.
base::Error checkWhisperFile(const std::string& path);

}  // namespace shop::voice
