#pragma once
// The memory of one HTTP/2 session's library state. The library allocates a frame buffer of
// about 16 KiB with every session, which a few hundred bytes of frames use on most connections;
// from the general allocator it comes as recycled memory, already resident. Here a block of
// 16 KiB or more comes on Linux straight from the system's pages, of which only those written
// become resident; and once the session is idle, with nothing left to send, the frame buffer's
// pages (scratch between frames) are given back, to be zero-filled anew on the next write. Smaller
// blocks, and on Windows every block, go to the general allocator. Not thread-safe: the session's
// loop only.

#include <cstddef>
#include <vector>

#include <nghttp2/nghttp2.h>

namespace nudgelet::service {

class Http2SessionMemory {
 public:
  Http2SessionMemory();
  // Every block must have been freed (the session deleted) before.
  ~Http2SessionMemory();
  Http2SessionMemory(const Http2SessionMemory&) = delete;
  Http2SessionMemory& operator=(const Http2SessionMemory&) = delete;

  // What the library's session is given; it refers to this object, which must not move.
  nghttp2_mem* allocator() { return &allocator_; }

  // To be called once the session has been created: a session allocates one large block as it
  // is created, its frame buffer, whose contents matter only while a frame is being sent. When
  // that is not the one large block so far (another version of the library), none is taken for it.
  void session_created();
  // Gives back the frame buffer's pages. Only while the session has nothing to send: no frame
  // in its buffer.
  void release_frame_buffer();

  // Large blocks held now (for tests).
  std::size_t large_blocks() const { return large_.size(); }

 private:
  struct Block {
    void* data;
    std::size_t size;
  };

  void* allocate(std::size_t size);
  void* allocate_zeroed(std::size_t count, std::size_t size);
  void* reallocate(void* data, std::size_t size);
  void free(void* data);
  // nullptr when `data` is not one of the large blocks.
  Block* large_block(void* data);

  static void* on_malloc(std::size_t size, void* self);
  static void on_free(void* data, void* self);
  static void* on_calloc(std::size_t count, std::size_t size, void* self);
  static void* on_realloc(void* data, std::size_t size, void* self);

  nghttp2_mem allocator_;
  std::vector<Block> large_;
  void* frame_buffer_ = nullptr;
};

}  // namespace nudgelet::service
