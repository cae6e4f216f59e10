// The allocator of every HTTP/2 session. nghttp2 gives each session a frame buffer of about
// 16 KiB at its start and keeps it for the session's life, though an idle DCU's frames fill a few
// hundred bytes of it. Taken from the heap, the whole buffer stays resident (the heap reuses
// memory already touched); mapped on its own, only the pages frames were written to are.
#pragma once

#include <cstddef>

#include <nghttp2/nghttp2.h>

namespace ostiar::net {

// Blocks of at least this size get pages of their own; smaller ones come from the heap.
inline constexpr std::size_t kHttp2MappedBlockSize = 8 * 1024;

// For nghttp2_session_server_new3; valid for the whole process.
nghttp2_mem* http2_memory();

}  // namespace ostiar::net
