/*
 * Supplies nghttp2's allocation callbacks, choosing between the heap and an anonymous mapping by
 * the size asked for. Each block is preceded by a header that records this choice, and the release
 * and resize paths step back to it from the caller's pointer. A block must therefore come from
 * these functions to be released or resized by them.
 */
#include "net/http/http2_memory.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace ostiar::net {

namespace {

// Precedes every block: how it was obtained and how large it is, for free and realloc.
struct alignas(std::max_align_t) BlockHeader {
    std::size_t size;  // bytes asked for, without the header
    bool mapped;
};

void* allocate(std::size_t size, void*) {
    const std::size_t total = sizeof(BlockHeader) + size;
    BlockHeader* header = nullptr;
    // The header is not counted: 8192 bytes are mapped, 8191 come from the heap.
    const bool mapped = size >= kHttp2MappedBlockSize;
    if (mapped) {
        void* pages =
            ::mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        header = pages == MAP_FAILED ? nullptr : static_cast<BlockHeader*>(pages);
    } else {
        header = static_cast<BlockHeader*>(std::malloc(total));
    }
    if (header == nullptr) {
        return nullptr;  // nghttp2 reports NGHTTP2_ERR_NOMEM
    }
    header->size = size;
    header->mapped = mapped;
    // The header's alignment also makes its size a multiple of it, so the address after it suits
    // any ordinary type.
    return header + 1;
}

void release(void* pointer, void*) {
    if (pointer == nullptr) {
        return;
    }
    BlockHeader* header = static_cast<BlockHeader*>(pointer) - 1;
    if (header->mapped) {
        ::munmap(header, sizeof(BlockHeader) + header->size);
    } else {
        std::free(header);
    }
}

void* allocate_zeroed(std::size_t count, std::size_t size, void* user) {
    // Rejects a product that would wrap around; testing `size` first avoids dividing by zero.
    if (size != 0 && count > static_cast<std::size_t>(-1) / size) {
        return nullptr;
    }
    void* pointer = allocate(count * size, user);
    if (pointer != nullptr && count * size < kHttp2MappedBlockSize) {
        std::memset(pointer, 0, count * size);  // fresh mapped pages are zero already
    }
    return pointer;
}

void* reallocate(void* pointer, std::size_t size, void* user) {
    if (pointer == nullptr) {
        return allocate(size, user);
    }
    // Resizing to zero frees the block, so this null does not mean failure.
    if (size == 0) {
        release(pointer, user);
        return nullptr;
    }
    BlockHeader* header = static_cast<BlockHeader*>(pointer) - 1;
    // Only a block that starts and stays on the heap can use `realloc`; growing from 4096 to 16384
    // bytes, or shrinking a mapped block, takes the copy below.
    if (!header->mapped && size < kHttp2MappedBlockSize) {
        auto* grown = static_cast<BlockHeader*>(std::realloc(header, sizeof(BlockHeader) + size));
        if (grown == nullptr) {
            return nullptr;
        }
        grown->size = size;
        return grown + 1;
    }
    void* moved = allocate(size, user);
    if (moved == nullptr) {
        return nullptr;  // the old block stays valid, as with realloc
    }
    // The smaller size bounds the copy: 16384 down to 100 copies 100 bytes, 4096 up to 16384
    // copies 4096.
    std::memcpy(moved, pointer, std::min(size, header->size));
    release(pointer, user);
    return moved;
}

nghttp2_mem memory{nullptr, allocate, release, allocate_zeroed, reallocate};

}  // namespace

nghttp2_mem* http2_memory() {
    return &memory;
}

}  // namespace ostiar::net
