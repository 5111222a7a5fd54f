/*
 * Searches from the newest entry back, adds at the end and drops from the front. A pointer from
 * find_cached_reply is valid until a later remember_reply drops its entry.
 */
#include "reply_cache.h"

#include <algorithm>

namespace peer {

const CachedReply* find_cached_reply(const ReplyCache& cache, std::uint32_t source_address,
                                     const std::uint8_t* request, std::size_t size) {
    for (auto entry = cache.entries.rbegin(); entry != cache.entries.rend(); ++entry) {
        // Sizes are compared first, so std::equal cannot read past the request.
        if (entry->source_address == source_address && entry->request.size() == size &&
            std::equal(entry->request.begin(), entry->request.end(), request))
            return &*entry;
    }
    return nullptr;
}

void remember_reply(ReplyCache& cache, CachedReply entry) {
    cache.entries.push_back(std::move(entry));
    while (cache.entries.size() > cache.capacity)
        cache.entries.pop_front();
}

}  // namespace peer
