// Freed blocks of one size that a thread keeps for its next ones: records made and freed on
// every request then cost no allocator call. Bounded in blocks; a record too large for a block
// is allocated and freed as any other.
#ifndef QX_BLOCK_POOL_H
#define QX_BLOCK_POOL_H

#include <cstddef>
#include <cstdlib>

template <size_t BlockBytes, int Blocks>
class qx_block_pool {
public:
    static constexpr size_t kBlockBytes = BlockBytes;

    qx_block_pool() = default;
    qx_block_pool(const qx_block_pool &) = delete;
    qx_block_pool &operator=(const qx_block_pool &) = delete;
    ~qx_block_pool()
    {
        for (int i = 0; i < count_; i++)
            free(blocks_[i]);
        count_ = 0;
        closed_ = true;  // a record freed later in this thread's exit frees its block itself
    }

    void *take() { return count_ > 0 && !closed_ ? blocks_[--count_] : malloc(BlockBytes); }

    void give(void *block)
    {
        if (!closed_ && count_ < Blocks)
            blocks_[count_++] = block;
        else
            free(block);
    }

private:
    void *blocks_[Blocks] = {};
    int count_ = 0;
    bool closed_ = false;
};

#endif
