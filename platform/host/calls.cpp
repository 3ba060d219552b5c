// Open calls and the returns that end them (calls.h).
#include "host/calls.h"

#include <algorithm>

namespace host {

bool Pops::may_pop(uint32_t bytes) const {
    return unknown || (bytes <= Calls::MAX_POP &&
                       std::binary_search(n.begin(), n.end(), uint16_t(bytes)));
}

void Pops::add(uint16_t bytes) {
    auto at = std::lower_bound(n.begin(), n.end(), bytes);
    if (at == n.end() || *at != bytes)
        n.insert(at, bytes);
}

void Pops::merge(const Pops &other) {
    for (uint16_t b : other.n)
        add(b);
    unknown |= other.unknown;
    jumps_away |= other.jumps_away;
    for (uint32_t to : other.jumps_to)
        add_jump(to);
}

void Pops::add_jump(uint32_t to) {
    auto at = std::lower_bound(jumps_to.begin(), jumps_to.end(), to);
    if (at == jumps_to.end() || *at != to)
        jumps_to.insert(at, to);
}

bool Pops::may_jump_to(uint32_t to) const {
    return std::binary_search(jumps_to.begin(), jumps_to.end(), to);
}

std::optional<uint16_t> Pops::only() const {
    if (unknown || n.size() != 1)
        return std::nullopt;
    return n[0];
}

const Calls::Call *Calls::at(uint32_t slot) const {
    auto it = open_.find(slot);
    return it == open_.end() ? nullptr : &it->second;
}

void Calls::open(const Call &c) {
    open_[c.slot] = c;
}

void Calls::join(uint32_t slot, unsigned instances, const std::shared_ptr<const Pops> &pops) {
    auto it = open_.find(slot);
    if (it == open_.end())
        return;
    Call &c = it->second;
    c.instances += instances;
    // Whichever function returns at last, the call ends there.
    if (pops && (!c.pops || *pops != *c.pops)) {
        auto both = std::make_shared<Pops>(c.pops ? *c.pops : Pops{{0}, false, false, {}});
        both->merge(*pops);
        c.pops = std::move(both);
    }
}

void Calls::set_at_exits(uint32_t slot, bool at_exits) {
    if (auto it = open_.find(slot); it != open_.end())
        it->second.at_exits = at_exits;
}

std::optional<Calls::Call> Calls::close(uint32_t slot) {
    auto it = open_.find(slot);
    if (it == open_.end())
        return std::nullopt;
    Call c = std::move(it->second);
    open_.erase(it);
    return c;
}

std::optional<uint32_t> Calls::returning(uint32_t ip, uint32_t sp) const {
    if (sp < 4)
        return std::nullopt;
    const uint32_t top = sp - 4; // the slot a plain `ret` popped
    const uint32_t low = top > MAX_POP ? top - MAX_POP : 0;
    // Nearest first: the live calls lie at or above sp, every call below
    // it is over or left behind, and of those the one that returned now
    // is the one whose own return pops to exactly here.
    for (auto it = open_.upper_bound(top); it != open_.begin();) {
        --it;
        if (it->first < low)
            break;
        const Call &c = it->second;
        if (c.ret != ip)
            continue;
        uint32_t popped = top - it->first;
        if (c.pops ? c.pops->may_pop(popped) : popped == 0)
            return it->first;
    }
    return std::nullopt;
}

std::optional<uint32_t> Calls::exiting(uint32_t slot, uint32_t ret) const {
    const Call *c = at(slot);
    if (!c || c->ret != ret)
        return std::nullopt;
    return slot;
}

std::vector<Calls::Call> Calls::clear() {
    std::vector<Call> all;
    all.reserve(open_.size());
    for (auto &[slot, c] : open_)
        all.push_back(std::move(c));
    open_.clear();
    return all;
}

} // namespace host
