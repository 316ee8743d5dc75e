// A value several owners share until one of them writes to it (copy on write). Decoded pictures are
// held this way: one file loaded into many graph ids, gaiji names or parts entries is one decode in
// memory, and the owner that tints or draws into it gets its own copy first.
//
// Reading goes through `*` and `->` (const); writing through `mut()`, which first makes the value
// private when another owner holds it, or when it was handed to a cache through `watch()` (the cache
// must never see the value change under it). A private value taken over from a watched one is moved,
// not copied, when no other owner holds it. Not thread-safe beyond std::shared_ptr itself: owners live
// under one lock (the World's).
#pragma once

#include <memory>
#include <optional>
#include <utility>

namespace lumo::utils {

template <class T>
class SharedValue {
public:
    SharedValue() = default;
    SharedValue(std::nullopt_t) {}
    SharedValue(T value) : value_(std::make_shared<T>(std::move(value))) {}
    // Another owner of a value a cache watches (see watch()).
    static SharedValue adopt_watched(std::shared_ptr<T> value) {
        SharedValue v;
        v.value_ = std::move(value);
        v.watched_ = v.value_ != nullptr;
        return v;
    }

    SharedValue& operator=(std::nullopt_t) {
        reset();
        return *this;
    }

    bool has_value() const { return value_ != nullptr; }
    explicit operator bool() const { return has_value(); }
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_.get(); }
    // What tells owners of the same value apart from owners of equal copies.
    const void* identity() const { return value_.get(); }

    void reset() {
        value_.reset();
        watched_ = false;
    }

    // The value for writing, private to this owner.
    T& mut() {
        if (watched_ || value_.use_count() > 1) {
            value_ = value_.use_count() > 1 ? std::make_shared<T>(*value_) : std::make_shared<T>(std::move(*value_));
            watched_ = false;
        }
        return *value_;
    }

    // A weak reference for a cache, after which every owner writes into a copy of its own.
    std::weak_ptr<T> watch() {
        watched_ = value_ != nullptr;
        return value_;
    }

private:
    std::shared_ptr<T> value_;
    bool watched_ = false;
};

}  // namespace lumo::utils
