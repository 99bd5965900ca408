#pragma once
// Writes and reads one wire element of any field type through either family of primitives
// (Pack/Unpack or the views): integers, varstr strings, nested messages, pairs, and the
// sequence, set and map containers. The overloads are found by argument-dependent lookup on the
// writer or reader, so containers of containers work.
//
// Reading a container never reserves space for the announced count: every element costs at
// least one input byte, and reading stops at the first element after which the reader has
// failed (that element is not added), so a huge count over a short body ends early.
#include <cstdint>
#include <list>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/Marshallable.h"

namespace TransCommonV3 {

template <typename W> void wirePut(W& w, uint8_t v) { w.push_uint8(v); }
template <typename W> void wirePut(W& w, uint16_t v) { w.push_uint16(v); }
template <typename W> void wirePut(W& w, uint32_t v) { w.push_uint32(v); }
template <typename W> void wirePut(W& w, uint64_t v) { w.push_uint64(v); }
template <typename W> void wirePut(W& w, int32_t v) { w.push_uint32(static_cast<uint32_t>(v)); }
template <typename W> void wirePut(W& w, int64_t v) { w.push_uint64(static_cast<uint64_t>(v)); }
template <typename W> void wirePut(W& w, const std::string& s) { w.push_varstr(s.data(), s.size()); }
template <typename W> void wirePut(W& w, const Marshallable& m) { m.marshal(w.pack()); }

template <typename W, typename A, typename B> void wirePut(W& w, const std::pair<A, B>& p) {
    wirePut(w, p.first);
    wirePut(w, p.second);
}

template <typename W, typename C> void wirePutRange(W& w, const C& c) {
    w.push_uint32(static_cast<uint32_t>(c.size()));
    for (const auto& e : c) wirePut(w, e);
}
template <typename W, typename T, typename A> void wirePut(W& w, const std::vector<T, A>& c) { wirePutRange(w, c); }
template <typename W, typename T, typename A> void wirePut(W& w, const std::list<T, A>& c) { wirePutRange(w, c); }
template <typename W, typename T, typename L, typename A> void wirePut(W& w, const std::set<T, L, A>& c) {
    wirePutRange(w, c);
}
template <typename W, typename K, typename V, typename L, typename A>
void wirePut(W& w, const std::map<K, V, L, A>& c) {
    w.push_uint32(static_cast<uint32_t>(c.size()));
    for (const auto& e : c) {
        wirePut(w, e.first);
        wirePut(w, e.second);
    }
}

template <typename R> void wireGet(R& r, uint8_t& v) { v = r.pop_uint8(); }
template <typename R> void wireGet(R& r, uint16_t& v) { v = r.pop_uint16(); }
template <typename R> void wireGet(R& r, uint32_t& v) { v = r.pop_uint32(); }
template <typename R> void wireGet(R& r, uint64_t& v) { v = r.pop_uint64(); }
template <typename R> void wireGet(R& r, int32_t& v) { v = static_cast<int32_t>(r.pop_uint32()); }
template <typename R> void wireGet(R& r, int64_t& v) { v = static_cast<int64_t>(r.pop_uint64()); }
template <typename R> void wireGet(R& r, std::string& s) { s = r.pop_varstr(); }
template <typename R> void wireGet(R& r, Marshallable& m) { m.unmarshal(r.unpack()); }

template <typename R, typename A, typename B> void wireGet(R& r, std::pair<A, B>& p) {
    wireGet(r, p.first);
    wireGet(r, p.second);
}

// Reads the u32 count; false (container left empty) when the count itself is short.
template <typename R> bool wireGetCount(R& r, uint32_t& count) {
    const bool shortCount = r.remaining() < 4;
    count = r.pop_uint32();  // records error 10, or throws through a view
    return !shortCount;
}

// Declared ahead so that containers of containers find each other.
template <typename R, typename T, typename A> void wireGet(R& r, std::vector<T, A>& c);
template <typename R, typename T, typename A> void wireGet(R& r, std::list<T, A>& c);
template <typename R, typename T, typename L, typename A> void wireGet(R& r, std::set<T, L, A>& c);
template <typename R, typename K, typename V, typename L, typename A> void wireGet(R& r, std::map<K, V, L, A>& c);

// Reads the count, then the elements one by one, stopping at the first that fails. Nothing is
// reserved for the announced count, which may be anything up to four billion.
template <typename E, typename R, typename C, typename Add> void wireGetElements(R& r, C& c, Add add) {
    c.clear();
    uint32_t count = 0;
    if (!wireGetCount(r, count)) return;
    for (uint32_t i = 0; i < count; ++i) {
        E e{};
        wireGet(r, e);
        if (r.failed()) return;
        add(c, std::move(e));
    }
}

template <typename R, typename T, typename A> void wireGet(R& r, std::vector<T, A>& c) {
    wireGetElements<T>(r, c, [](auto& to, T&& e) { to.push_back(std::move(e)); });
}
template <typename R, typename T, typename A> void wireGet(R& r, std::list<T, A>& c) {
    wireGetElements<T>(r, c, [](auto& to, T&& e) { to.push_back(std::move(e)); });
}
template <typename R, typename T, typename L, typename A> void wireGet(R& r, std::set<T, L, A>& c) {
    wireGetElements<T>(r, c, [](auto& to, T&& e) { to.insert(std::move(e)); });
}
template <typename R, typename K, typename V, typename L, typename A> void wireGet(R& r, std::map<K, V, L, A>& c) {
    wireGetElements<std::pair<K, V>>(
        r, c, [](auto& to, std::pair<K, V>&& e) { to.emplace(std::move(e.first), std::move(e.second)); });
}

}  // namespace TransCommonV3
