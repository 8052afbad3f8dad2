// Length-limited canonical Huffman codes.
//
// The code lengths come from an ordinary Huffman tree, built with two queues
// over the symbols sorted by frequency. When the tree is deeper than the limit,
// the count of codes per length is reshaped the classic way: two codes at the
// deepest level are replaced by one a level up, and a shorter code is split to
// make room, which keeps the code complete. The lengths are then handed out
// again in frequency order, the most frequent symbols getting the shortest.
#include "qavpack_huffman.h"

#include <algorithm>
#include <cstring>

namespace qavpack
{

namespace
{

constexpr int max_symbols = 512;

// Depth of each leaf of a Huffman tree over the sorted weights w[0..n-1].
void tree_depths(const uint32_t *w, int n, int *depth)
{
    uint64_t weight[2 * max_symbols];
    int parent[2 * max_symbols];
    for (int i = 0; i < n; i++)
        weight[i] = w[i];
    int leaf = 0, node = n;
    for (int next = n; next < 2 * n - 1; next++) {
        int pick[2];
        for (int &p : pick) {
            if (leaf < n && (node >= next || weight[leaf] <= weight[node]))
                p = leaf++;
            else
                p = node++;
        }
        weight[next] = weight[pick[0]] + weight[pick[1]];
        parent[pick[0]] = parent[pick[1]] = next;
    }
    int node_depth[2 * max_symbols];
    node_depth[2 * n - 2] = 0;
    for (int k = 2 * n - 3; k >= 0; k--)
        node_depth[k] = node_depth[parent[k]] + 1;
    for (int i = 0; i < n; i++)
        depth[i] = node_depth[i];
}

// Reshapes per-length counts (index = length) so that none is above max_bits.
void limit_lengths(int *per_length, int deepest, int max_bits)
{
    for (int len = deepest; len > max_bits; len--) {
        while (per_length[len] > 0) {
            int j = len - 2;
            while (per_length[j] == 0)
                j--;
            per_length[len] -= 2;
            per_length[len - 1] += 1;
            per_length[j + 1] += 2;
            per_length[j] -= 1;
        }
    }
}

} // namespace

void huffman_build(huffman_code &code, const uint32_t *freqs, int count, int max_bits)
{
    code.count = count;
    code.used = 0;
    code.single = 0;
    std::memset(code.lengths, 0, sizeof code.lengths);
    std::memset(code.codes, 0, sizeof code.codes);

    int order[max_symbols];
    int n = 0;
    for (int s = 0; s < count; s++)
        if (freqs[s] != 0)
            order[n++] = s;
    code.used = n;
    if (n < 2) {
        code.single = n == 1 ? order[0] : 0;
        return;
    }
    std::stable_sort(order, order + n, [&](int a, int b) { return freqs[a] < freqs[b]; });

    uint32_t sorted[max_symbols];
    for (int i = 0; i < n; i++)
        sorted[i] = freqs[order[i]];
    int depth[max_symbols];
    tree_depths(sorted, n, depth);

    int per_length[max_symbols + 1] = {};
    int deepest = 0;
    for (int i = 0; i < n; i++) {
        per_length[depth[i]]++;
        deepest = std::max(deepest, depth[i]);
    }
    limit_lengths(per_length, deepest, max_bits);

    // Least frequent symbols first, so they take the longest codes.
    int len = std::min(deepest, max_bits);
    for (int i = 0; i < n; i++) {
        while (per_length[len] == 0)
            len--;
        code.lengths[order[i]] = static_cast<uint8_t>(len);
        per_length[len]--;
    }
    huffman_assign_codes(code);
}

void huffman_assign_codes(huffman_code &code)
{
    int per_length[huffman_max_bits + 1] = {};
    for (int s = 0; s < code.count; s++)
        per_length[code.lengths[s]]++;
    per_length[0] = 0;
    uint32_t next[huffman_max_bits + 2] = {};
    for (int len = 1; len <= huffman_max_bits; len++)
        next[len + 1] = (next[len] + per_length[len]) << 1;
    for (int s = 0; s < code.count; s++) {
        int len = code.lengths[s];
        if (len != 0)
            code.codes[s] = static_cast<uint16_t>(next[len]++);
    }
}

} // namespace qavpack
