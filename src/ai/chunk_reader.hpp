// Reading streamed chunks fast.
//
// A streamed answer brings one small JSON object per piece of text, hundreds of thousands a
// second on a fast service, and building a JSON document for each costs more than everything
// else the client does with it. The single-pass reader here reads the common chunks straight
// into a StreamChunk. It vouches only for what it fully understands: whenever it accepts a
// text, the document-based reader accepts it too and reads the same value; anything it is not
// sure of (escaped keys, numbers at the edge of the double range, deep nesting, trailing NUL
// bytes, a service's "error" member, every error) it leaves to the document-based reader, which
// also words the errors.
#pragma once

#include <string_view>

#include "ai/wire.hpp"

namespace pavonix::ai {

// The single-pass reader. True when it has read `text` into `out` (replacing what `out` held);
// false when the text must go to the document-based reader (`out` is then unspecified).
bool read_stream_chunk_fast(std::string_view text, StreamChunk& out);

// The document-based reader: every rule, and the error messages.
Result<StreamChunk> read_stream_chunk_by_document(std::string_view text);

// Reads `text` into `out`, reusing its storage: the single-pass reader first, the
// document-based one when that declines. False when the text is not a StreamChunk.
bool read_stream_chunk_into(std::string_view text, StreamChunk& out);

}  // namespace pavonix::ai
