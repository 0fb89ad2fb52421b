#pragma once
// Buffers kept per thread from one pass to the next.
//
// A pass of the filter sizes its buffers once, but a fit runs hundreds of
// passes of one model, each allocating and freeing the same few dozen small
// blocks; on small models the allocator's share rivalled the arithmetic's
// (more than a quarter of the instructions of an AR(1) fit). A `Scratch<T>`
// takes a T from this thread's spares, or a new one when there is none, and
// gives it back when it goes out of scope with its buffers still allocated:
// a pass that sizes them as the last one did allocates nothing.
//
// The contents are whatever the last user left, so a user sizes and fills
// every buffer it reads before reading it, as it would a fresh one. Leases
// nest (a pass that falls back builds a second one while the first is
// alive); each thread keeps as many spares as it ever had leases at once.
// A T with a `shed()` member is given the chance to release what it should
// not keep (buffers sized by a very long series) before it is kept.

#include <memory>
#include <utility>
#include <vector>

namespace tembrel {

/// The entries beyond which a kept k × k matrix is released instead (k > 128):
/// the buffers of a large seasonal system are megabytes, and a thread would
/// otherwise keep those of the largest model it ever ran.
inline constexpr long SHED_ENTRIES = 128L * 128L;

template <class T>
class Scratch {
public:
    Scratch() : item_(take()) {}
    ~Scratch() {
        if (item_) give_back(std::move(item_));
    }
    Scratch(Scratch&& other) noexcept = default;
    Scratch& operator=(Scratch&&) = delete;
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    T& operator*() const noexcept { return *item_; }
    T* operator->() const noexcept { return item_.get(); }

private:
    static std::vector<std::unique_ptr<T>>& spares() {
        thread_local std::vector<std::unique_ptr<T>> kept;
        return kept;
    }
    static std::unique_ptr<T> take() {
        auto& kept = spares();
        if (kept.empty()) return std::make_unique<T>();
        std::unique_ptr<T> item = std::move(kept.back());
        kept.pop_back();
        return item;
    }
    static void give_back(std::unique_ptr<T> item) noexcept {
        if constexpr (requires(T& t) { t.shed(); }) item->shed();
        try {
            spares().push_back(std::move(item));
        } catch (...) {
            // Not kept: the item is freed here instead.
        }
    }

    std::unique_ptr<T> item_;
};

}  // namespace tembrel
