#pragma once
// The column under reduction in the cohomology engine, over Z2, as a radix
// heap of 64-bit keys (a smaller key is an older simplex).
//
// Every key pushed is at least the latest pivot: a column only ever gains
// entries younger than its pivot.  A key goes to the bucket of the highest
// bit in which it differs from that pivot; only the lowest non-empty bucket
// is ever scanned and split, so the many keys far above the pivot are
// written once and left alone.  Keys equal to the pivot are only counted.
//
// The buckets are chains of fixed-size blocks drawn from one free list, fed
// by slabs from core::MappedAllocator (mapped on their own from 64 KiB): the
// memory follows the keys held (plus one partly filled block per bucket),
// not the sum of what every bucket ever held, and a split hands each block
// back as soon as its keys have moved on.  release() returns the slabs to
// the system.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/memory/mapped_allocator.hpp"

namespace kelvo::persistence {

class RadixColumn {
public:
    RadixColumn() = default;
    RadixColumn(const RadixColumn&) = delete;
    RadixColumn& operator=(const RadixColumn&) = delete;
    ~RadixColumn() { release(); }

    /// Keys held, cancelling pairs included.
    std::size_t held() const {
        std::size_t total = atPivot_;
        for (std::uint64_t m = used_; m != 0; m &= m - 1) total += count(__builtin_ctzll(m));
        return total;
    }

    /// Adds k (k at least the latest pivot since the last clear()).
    void push(std::uint64_t k) {
        const std::uint64_t x = k ^ last_;
        if (x == 0) {
            ++atPivot_;
            return;
        }
        const int b = 63 - __builtin_clzll(x);  // 0 .. 63
        if (cursor_[b] == end_[b]) newBlock(b);
        *cursor_[b]++ = k;
    }

    /// The smallest key held an odd number of times into out (one copy of
    /// it stays held, the others cancel); false when every key cancels.
    bool pivot(std::uint64_t& out) {
        while (true) {
            if (atPivot_ != 0) {
                if (atPivot_ & 1) {
                    atPivot_ = 1;
                    out = last_;
                    return true;
                }
                atPivot_ = 0;
            }
            if (used_ == 0) return false;
            const int b = __builtin_ctzll(used_);
            Block* const head = head_[b];
            const std::uint64_t* const headEnd = cursor_[b];
            forget(b);
            std::uint64_t least = ~std::uint64_t{0};
            for (const Block* q = head; q != nullptr; q = q->next) {
                const std::uint64_t* const e = q == head ? headEnd : q->keys + kBlockKeys;
                for (const std::uint64_t* k = q->keys; k != e; ++k) least = std::min(least, *k);
            }
            last_ = least;
            // Every key of the chain now lies in a lower bucket; each block
            // goes back to the free list once its keys have moved.
            for (Block* q = head; q != nullptr;) {
                Block* const next = q->next;
                const std::uint64_t* const e = q == head ? headEnd : q->keys + kBlockKeys;
                for (const std::uint64_t* k = q->keys; k != e; ++k) push(*k);
                q->next = free_;
                free_ = q;
                q = next;
            }
        }
    }

    /// The keys held an odd number of times, ascending, into out.
    void reducedKeys(std::vector<std::uint64_t>& out) const {
        out.clear();
        if (atPivot_ & 1) out.push_back(last_);
        // Buckets hold ascending ranges of keys: each is sorted on its own.
        for (std::uint64_t m = used_; m != 0; m &= m - 1) {
            const int b = __builtin_ctzll(m);
            const std::size_t first = out.size();
            for (const Block* q = head_[b]; q != nullptr; q = q->next)
                out.insert(out.end(), q->keys, q == head_[b] ? cursor_[b] : q->keys + kBlockKeys);
            std::sort(out.begin() + static_cast<std::ptrdiff_t>(first), out.end());
            std::size_t kept = first;
            for (std::size_t i = first; i < out.size();) {
                if (i + 1 < out.size() && out[i + 1] == out[i]) {
                    i += 2;
                    continue;
                }
                out[kept++] = out[i++];
            }
            out.resize(kept);
        }
    }

    /// Empty; the blocks stay for the next column.
    void clear() {
        for (std::uint64_t m = used_; m != 0; m &= m - 1) {
            const int b = __builtin_ctzll(m);
            tail_[b]->next = free_;
            free_ = head_[b];
            forget(b);
        }
        atPivot_ = 0;
        last_ = 0;
    }

    /// Empty, and every slab returned to the system.
    void release() {
        clear();
        free_ = fresh_ = freshEnd_ = nullptr;
        for (const Slab& s : slabs_) SlabAllocator().deallocate(s.base, s.blocks);
        std::vector<Slab>().swap(slabs_);
        nextSlabBlocks_ = kFirstSlabBlocks;
    }

    /// Bytes of the slabs held now.
    std::size_t mappedBytes() const {
        std::size_t total = 0;
        for (const Slab& s : slabs_) total += s.blocks * sizeof(Block);
        return total;
    }

private:
    // A block is 2 KiB: a link and 255 keys.
    static constexpr std::size_t kBlockKeys = 255;
    struct Block {
        Block* next;
        std::uint64_t keys[kBlockKeys];
    };
    // Slabs double from 16 blocks to 512 (1 MiB).
    static constexpr std::size_t kFirstSlabBlocks = 16;
    static constexpr std::size_t kLastSlabBlocks = 512;
    using SlabAllocator = kelvo::core::MappedAllocator<Block>;
    struct Slab {
        Block* base;
        std::size_t blocks;
    };

    // Keys in bucket b: every block of its chain is full but the head.
    std::size_t count(int b) const {
        return (blocks_[b] - 1) * kBlockKeys + static_cast<std::size_t>(cursor_[b] - head_[b]->keys);
    }
    // Bucket b without its chain (which the caller has taken or freed).
    void forget(int b) {
        head_[b] = tail_[b] = nullptr;
        cursor_[b] = end_[b] = nullptr;
        blocks_[b] = 0;
        used_ &= ~(std::uint64_t{1} << b);
    }
    // A fresh head block for bucket b (its current head is full or absent).
    void newBlock(int b) {
        Block* q = free_;
        if (q != nullptr) {
            free_ = q->next;
        } else {
            // The next untouched block of the latest slab, so that no page
            // is touched before it is needed.
            if (fresh_ == freshEnd_) grow();
            q = fresh_++;
        }
        q->next = head_[b];
        if (head_[b] == nullptr) {
            tail_[b] = q;
            used_ |= std::uint64_t{1} << b;
        }
        head_[b] = q;
        ++blocks_[b];
        cursor_[b] = q->keys;
        end_[b] = q->keys + kBlockKeys;
    }
    void grow() {
        const std::size_t blocks = nextSlabBlocks_;
        slabs_.reserve(slabs_.size() + 1);
        Block* const base = SlabAllocator().allocate(blocks);
        slabs_.push_back(Slab{base, blocks});
        fresh_ = base;
        freshEnd_ = fresh_ + blocks;
        nextSlabBlocks_ = std::min(2 * nextSlabBlocks_, kLastSlabBlocks);
    }

    std::uint64_t last_ = 0;     // the latest pivot; every key held is at least this
    std::uint64_t atPivot_ = 0;  // keys held equal to last_
    std::uint64_t used_ = 0;     // bit b set: bucket b (keys whose highest bit apart from last_ is b) is not empty
    // Bucket b: the chain head_ .. tail_ of blocks_ blocks, filled up to
    // cursor_ in the head (end_: the end of the head's keys).
    std::uint64_t* cursor_[64] = {};
    std::uint64_t* end_[64] = {};
    Block* head_[64] = {};
    Block* tail_[64] = {};
    std::size_t blocks_[64] = {};
    Block* free_ = nullptr;
    Block* fresh_ = nullptr;  // untouched blocks of the latest slab: fresh_ .. freshEnd_
    Block* freshEnd_ = nullptr;
    std::vector<Slab> slabs_;
    std::size_t nextSlabBlocks_ = kFirstSlabBlocks;
};

}  // namespace kelvo::persistence
