#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <new>

// Room of a connection's own for the fields of the request head being read, handed out in order
// and taken back all at once when the next request begins, so that reading a head of the usual
// size touches no heap. A head that needs more (up to the 8 KiB cap) gets the rest from it.
class HeadArena
{
public:
    void *Allocate(std::size_t bytes, std::size_t alignment)
    {
        const std::size_t at = (m_used + alignment - 1) / alignment * alignment;
        if (alignment <= kAlignment && at + bytes <= kBytes) {
            m_used = at + bytes;
            return m_bytes + at;
        }
        return ::operator new(bytes);
    }
    void Deallocate(void *p)
    {
        // std::less orders any two pointers, also one from the heap against these bytes.
        const std::less<const void *> before;
        if (!before(p, m_bytes) && before(p, m_bytes + kBytes))
            return; // taken back by Reset
        ::operator delete(p);
    }
    // Only once nothing handed out is in use any more.
    void Reset() { m_used = 0; }

private:
    static constexpr std::size_t kBytes = 1024;
    static constexpr std::size_t kAlignment = alignof(std::max_align_t);
    alignas(kAlignment) std::byte m_bytes[kBytes];
    std::size_t m_used = 0;
};

// The allocator of a request's fields: from an arena, or (made without one, as a request built
// by hand is) from the heap.
template<typename T> class HeadAllocator
{
public:
    using value_type = T;

    HeadAllocator() noexcept = default;
    explicit HeadAllocator(HeadArena *arena) noexcept
        : m_arena(arena)
    {
    }
    template<typename U>
    HeadAllocator(const HeadAllocator<U> &other) noexcept // NOLINT: a rebind converts
        : m_arena(other.Arena())
    {
    }

    T *allocate(std::size_t n)
    {
        if (!m_arena)
            return std::allocator<T>().allocate(n);
        return static_cast<T *>(m_arena->Allocate(n * sizeof(T), alignof(T)));
    }
    void deallocate(T *p, std::size_t n) noexcept
    {
        if (!m_arena)
            return std::allocator<T>().deallocate(p, n);
        m_arena->Deallocate(p);
    }

    HeadArena *Arena() const noexcept { return m_arena; }
    template<typename U> bool operator==(const HeadAllocator<U> &other) const noexcept
    {
        return m_arena == other.Arena();
    }

private:
    HeadArena *m_arena = nullptr;
};
