/*
 * Serves the HTTP/2 library's allocation callbacks for one session: blocks of 16 KiB or more,
 * where the platform gives them pages of their own, are mapped as zeroed pages and recorded in
 * `large_`, and everything else goes to the C allocator. Each static `on_*` callback recovers this
 * object from the `self` pointer set in the constructor. `session_created` must run right after
 * the session is made, to pick the frame buffer that `release_frame_buffer` later discards.
 */
#include "service/http2_memory.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "platform/os_pages.hpp"

namespace nudgelet::service {

namespace {

// The frame buffer (a frame's 16 KiB payload, its header and a padding byte) and anything as
// large; smaller blocks gain nothing from pages of their own. Where the system gives no pages of
// their own (Windows), the general allocator serves every block: nothing is given back there.
constexpr std::size_t large_block_size = 16 * 1024;

bool on_own_pages(std::size_t size) { return size >= large_block_size && platform::own_pages_available(); }

}  // namespace

Http2SessionMemory::Http2SessionMemory()
    : allocator_{this, &Http2SessionMemory::on_malloc, &Http2SessionMemory::on_free, &Http2SessionMemory::on_calloc,
                 &Http2SessionMemory::on_realloc} {}

Http2SessionMemory::~Http2SessionMemory() {
  for (const Block& block : large_) platform::unmap_pages(block.data, block.size);
}

void Http2SessionMemory::session_created() {
  // Taken only when exactly one large block exists: with two, neither is known to be the frame
  // buffer, so none is ever discarded.
  frame_buffer_ = large_.size() == 1 ? large_.front().data : nullptr;
}

void Http2SessionMemory::release_frame_buffer() {
  if (Block* block = frame_buffer_ ? large_block(frame_buffer_) : nullptr)
    platform::discard_pages(block->data, block->size);
}

void* Http2SessionMemory::allocate(std::size_t size) {
  if (!on_own_pages(size)) return std::malloc(size);
  return allocate_zeroed(1, size);
}

void* Http2SessionMemory::allocate_zeroed(std::size_t count, std::size_t size) {
  // Fails as calloc does when count × size would exceed SIZE_MAX; a zero size skips the division.
  if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) return nullptr;
  const std::size_t total = count * size;
  if (!on_own_pages(total)) return std::calloc(count, size);
  try {
    // Reserving first means the push_back below cannot throw once pages are mapped, so no mapping
    // is left unrecorded and no exception reaches the C library.
    large_.reserve(large_.size() + 1);
  } catch (...) {
    return nullptr;
  }
  void* data = platform::map_zeroed_pages(total);
  if (data) large_.push_back(Block{data, total});
  return data;
}

void* Http2SessionMemory::reallocate(void* data, std::size_t size) {
  if (!data) return allocate(size);
  Block* block = large_block(data);
  // A block of the general allocator stays there, whatever its new size.
  if (!block) return std::realloc(data, size);
  // Shrinking a 32 KiB block to 20 KiB copies 20 KiB; below 16 KiB the copy lands in malloc
  // memory.
  const std::size_t kept = std::min(block->size, size);
  void* moved = allocate(size);
  // On failure the old block stays valid and recorded, as with realloc.
  if (!moved) return nullptr;
  std::memcpy(moved, data, kept);
  free(data);
  return moved;
}

void Http2SessionMemory::free(void* data) {
  Block* block = large_block(data);
  if (!block) {
    std::free(data);
    return;
  }
  // Cleared so that a later block mapped at the same address is not taken for the frame buffer and
  // discarded.
  if (data == frame_buffer_) frame_buffer_ = nullptr;
  platform::unmap_pages(block->data, block->size);
  // Erasing invalidates `block`, so it is not used after this.
  large_.erase(large_.begin() + (block - large_.data()));
}

Http2SessionMemory::Block* Http2SessionMemory::large_block(void* data) {
  if (!data) return nullptr;
  const auto it = std::find_if(large_.begin(), large_.end(), [data](const Block& b) { return b.data == data; });
  return it == large_.end() ? nullptr : &*it;
}

void* Http2SessionMemory::on_malloc(std::size_t size, void* self) {
  return static_cast<Http2SessionMemory*>(self)->allocate(size);
}

void Http2SessionMemory::on_free(void* data, void* self) { static_cast<Http2SessionMemory*>(self)->free(data); }

void* Http2SessionMemory::on_calloc(std::size_t count, std::size_t size, void* self) {
  return static_cast<Http2SessionMemory*>(self)->allocate_zeroed(count, size);
}

void* Http2SessionMemory::on_realloc(void* data, std::size_t size, void* self) {
  return static_cast<Http2SessionMemory*>(self)->reallocate(data, size);
}

}  // namespace nudgelet::service
