#include "common/uninit_buffer.hpp"

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <sys/mman.h>
#include <vector>

namespace veskar {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
// From this size on a buffer gets its own mapping (as malloc would) with huge pages asked for.
constexpr std::size_t kMapThreshold = std::size_t{8} << 20;

std::size_t mapped_size(std::size_t bytes) noexcept { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

// Mappings released by their arrays, kept for the next buffer of the same size: a
// chunk reader then writes each chunk into memory the kernel need not fault in and zero
// again, which otherwise costs more than decoding. Bounded in count and bytes, and marked
// lazily freeable, so that the kernel takes the pages back under memory pressure.
constexpr std::size_t kCacheEntries = 4;
constexpr std::size_t kCacheBytes = std::size_t{512} << 20;

struct MapCache {
  std::mutex mu;
  std::vector<std::pair<void*, std::size_t>> free;  // oldest first
  std::size_t bytes = 0;
};

MapCache& map_cache() {
  static MapCache* c = new MapCache;  // never destroyed: arrays may outlive static teardown
  return *c;
}

// Only a mapping of exactly the rounded length is reused, so that a buffer's length always
// tells how much to unmap.
void* take_cached(std::size_t len) noexcept {
  MapCache& c = map_cache();
  std::lock_guard<std::mutex> lock(c.mu);
  for (std::size_t i = c.free.size(); i-- > 0;) {
    if (c.free[i].second != len) continue;
    void* p = c.free[i].first;
    c.bytes -= len;
    c.free.erase(c.free.begin() + static_cast<std::ptrdiff_t>(i));
    return p;
  }
  return nullptr;
}

void put_cached(void* p, std::size_t len) noexcept {
  std::vector<std::pair<void*, std::size_t>> evict;
  {
    MapCache& c = map_cache();
    std::lock_guard<std::mutex> lock(c.mu);
    if (len > kCacheBytes / 2) {
      evict.emplace_back(p, len);
    } else {
#ifdef MADV_FREE
      ::madvise(p, len, MADV_FREE);
#endif
      while (!c.free.empty() && (c.free.size() >= kCacheEntries || c.bytes + len > kCacheBytes)) {
        evict.push_back(c.free.front());
        c.bytes -= c.free.front().second;
        c.free.erase(c.free.begin());
      }
      c.free.emplace_back(p, len);
      c.bytes += len;
    }
  }
  for (auto& [q, n] : evict) ::munmap(q, n);
}

}  // namespace

void* allocate_output_bytes(std::size_t bytes) {
  if (bytes < kMapThreshold) {
    void* p = std::malloc(bytes == 0 ? 1 : bytes);
    if (!p) throw std::bad_alloc();
    return p;
  }
  if (void* p = take_cached(mapped_size(bytes))) return p;
  // Over-map by one huge page so that the buffer can start on a huge-page boundary.
  const std::size_t len = mapped_size(bytes) + kHugePage;
  void* raw = ::mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto addr = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (addr + kHugePage - 1) / kHugePage * kHugePage;
  if (aligned > addr) ::munmap(raw, aligned - addr);
  const std::size_t tail = (addr + len) - (aligned + mapped_size(bytes));
  if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + mapped_size(bytes)), tail);
  void* p = reinterpret_cast<void*>(aligned);
  ::madvise(p, mapped_size(bytes), MADV_HUGEPAGE);  // advisory: failure only costs speed
  return p;
}

void release_output_bytes(void* p, std::size_t bytes) noexcept {
  if (!p) return;
  if (bytes < kMapThreshold) std::free(p);
  else put_cached(p, mapped_size(bytes));
}

}  // namespace veskar
