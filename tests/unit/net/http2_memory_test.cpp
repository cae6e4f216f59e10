/*
 * Exercises the allocator that http2_memory gives to nghttp2, through the same function pointers
 * and user data the library would use. Small blocks come from the heap and large ones are mapped,
 * so the tests pick sizes on both sides of kHttp2MappedBlockSize and move blocks across it. Known
 * byte patterns are written before an operation and checked after it, to show that content
 * survives.
 */
#include "net/http/http2_memory.hpp"

#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace ostiar::net {
namespace {

class Http2Memory : public ::testing::Test {
  protected:
    void* allocate(std::size_t size) { return mem_->malloc(size, mem_->mem_user_data); }
    void* allocate_zeroed(std::size_t count, std::size_t size) {
        return mem_->calloc(count, size, mem_->mem_user_data);
    }
    void* reallocate(void* pointer, std::size_t size) {
        return mem_->realloc(pointer, size, mem_->mem_user_data);
    }
    void release(void* pointer) { mem_->free(pointer, mem_->mem_user_data); }

    nghttp2_mem* mem_ = http2_memory();
};

// The pattern depends on the offset, so shifted content is noticed as well as lost content. With
// seed 3 the bytes run 3, 10, 17 and so on, wrapping at 256. holds must be given the same seed.
void fill(void* pointer, std::size_t size, std::uint8_t seed) {
    auto* bytes = static_cast<std::uint8_t*>(pointer);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
    }
}

bool holds(const void* pointer, std::size_t size, std::uint8_t seed) {
    const auto* bytes = static_cast<const std::uint8_t*>(pointer);
    for (std::size_t i = 0; i < size; ++i) {
        if (bytes[i] != static_cast<std::uint8_t>(seed + i * 7)) {
            return false;
        }
    }
    return true;
}

TEST_F(Http2Memory, SmallAndMappedBlocksHoldWhatIsWritten) {
    // One byte below the threshold and exactly on it are both tried, since an off-by-one in
    // choosing the kind of block would show there.
    for (const std::size_t size :
         {std::size_t{1}, std::size_t{100}, kHttp2MappedBlockSize - 1, kHttp2MappedBlockSize,
          std::size_t{16 * 1024 + 10}, std::size_t{100 * 1024}}) {
        void* block = allocate(size);
        ASSERT_NE(block, nullptr) << size;
        // malloc's contract: the block must suit any ordinary type, even if the allocator keeps
        // data of its own in front of it.
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(block) % alignof(std::max_align_t), 0u);
        fill(block, size, 3);
        EXPECT_TRUE(holds(block, size, 3)) << size;
        release(block);
    }
    release(nullptr);  // like free(nullptr)
}

TEST_F(Http2Memory, ZeroedBlocksAreZeroOnBothSidesOfTheThreshold) {
    // Dirty the heap first, so that a small calloc that skipped its memset would show.
    std::vector<void*> dirty;
    // These blocks have the size of the small request below, 8 * 8 = 64 bytes, which makes it
    // likely that the heap hands one of them back.
    for (int i = 0; i < 16; ++i) {
        dirty.push_back(allocate(64));
        std::memset(dirty.back(), 0xAB, 64);
    }
    for (void* block : dirty) {
        release(block);
    }
    for (const std::size_t count : {std::size_t{8}, std::size_t{4096}}) {
        auto* block = static_cast<std::uint8_t*>(allocate_zeroed(count, 8));
        ASSERT_NE(block, nullptr);
        for (std::size_t i = 0; i < count * 8; ++i) {
            ASSERT_EQ(block[i], 0) << "byte " << i << " of " << count * 8;
        }
        release(block);
    }
    // With a 64-bit size_t the product is 2^65 - 4, which does not fit; multiplying unchecked
    // would lose the high bits.
    EXPECT_EQ(allocate_zeroed(static_cast<std::size_t>(-1) / 2, 4), nullptr);  // overflows
}

TEST_F(Http2Memory, ReallocationKeepsTheContentAcrossTheThreshold) {
    void* block = allocate(100);
    fill(block, 100, 9);
    block = reallocate(block, 500);  // stays on the heap
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(holds(block, 100, 9));
    // Refilled over the whole new size with another seed, so the next check covers the grown part
    // too and cannot be met by the older pattern.
    fill(block, 500, 11);
    block = reallocate(block, 20 * 1024);  // moves to pages of its own
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(holds(block, 500, 11));
    fill(block, 20 * 1024, 13);
    block = reallocate(block, 40 * 1024);  // mapped to mapped
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(holds(block, 20 * 1024, 13));
    // Only 300 of the 40,960 bytes fit the new block, so the copy has to be bounded by the smaller
    // of the two sizes.
    block = reallocate(block, 300);  // back to the heap, cut short
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(holds(block, 300, 13));
    EXPECT_EQ(reallocate(block, 0), nullptr);  // freed
    block = reallocate(nullptr, 50);           // a plain allocation
    ASSERT_NE(block, nullptr);
    release(block);
}

}  // namespace
}  // namespace ostiar::net
