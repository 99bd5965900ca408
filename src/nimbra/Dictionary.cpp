/*
 * Keeps key and value texts in insertion order behind a mutex in a private block. Each entry is a
 * separate heap object carrying a ready-made KVItem that points into its own strings. Lookups scan
 * from the front, so the oldest duplicate wins. Operations on two dictionaries hold both locks
 * while they read or copy.
 */
#include "nimbra/Dictionary.h"

#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace nimbra {
namespace {

// Entries live on the heap so that KVItem pointers stay valid while others are added.
struct Entry {
    // The item points into this object's own strings, so an Entry must never be copied or moved; a
    // copy's item would still point at the source's texts.
    Entry(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {
        item.key = key.c_str();
        item.value = value.c_str();
    }
    std::string key;
    std::string value;
    KVItem item{};
};

}  // namespace

struct Dictionary::Block {
    mutable std::mutex lock;
    std::vector<std::unique_ptr<Entry>> entries;

    // The caller holds the locks needed, and `other` must be a different block, since clear()
    // would empty the source first. Fresh entries are built so their items point at their own
    // texts.
    void copyFrom(const Block& other) {
        entries.clear();
        entries.reserve(other.entries.size());
        for (const auto& e : other.entries) entries.push_back(std::make_unique<Entry>(e->key, e->value));
    }
};

Dictionary::Dictionary() : m_block(new Block) {}

Dictionary::Dictionary(const Dictionary& other) : m_block(new Block) {
    // Only the source needs locking; no other thread can reach the new block yet.
    std::lock_guard<std::mutex> guard(other.m_block->lock);
    m_block->copyFrom(*other.m_block);
}

Dictionary& Dictionary::operator=(const Dictionary& other) {
    // Also keeps the same mutex from being locked twice below.
    if (this == &other) return *this;
    // Takes both locks without deadlock, even when another thread runs the opposite assignment.
    std::scoped_lock guard(m_block->lock, other.m_block->lock);
    m_block->copyFrom(*other.m_block);
    return *this;
}

Dictionary::~Dictionary() { delete m_block; }

void Dictionary::add(const char* key, const char* value) {
    auto entry = std::make_unique<Entry>(key ? key : "", value ? value : "");
    std::lock_guard<std::mutex> guard(m_block->lock);
    m_block->entries.push_back(std::move(entry));
}

void Dictionary::remove(const char* key) {
    if (key == nullptr) return;
    std::unique_ptr<Entry> removed;  // freed after the lock is released
    std::lock_guard<std::mutex> guard(m_block->lock);
    auto& entries = m_block->entries;
    for (auto it = entries.begin(); it != entries.end(); ++it) {
        if ((*it)->key == key) {
            removed = std::move(*it);
            // Later entries move down one index: removing "a" from a, b, a leaves b, a.
            entries.erase(it);
            return;
        }
    }
}

int Dictionary::count() const {
    std::lock_guard<std::mutex> guard(m_block->lock);
    return static_cast<int>(m_block->entries.size());
}

// The pointer outlives the lock but not the entry: removing it, assigning to this dictionary or
// destroying it ends its life.
const KVItem* Dictionary::itemAt(int index) const {
    const KVItem* item = nullptr;
    {
        std::lock_guard<std::mutex> guard(m_block->lock);
        if (index >= 0 && static_cast<size_t>(index) < m_block->entries.size())
            item = &m_block->entries[static_cast<size_t>(index)]->item;
    }
    // Thrown outside the lock so that a handler may use the dictionary again.
    if (item == nullptr) throw std::out_of_range("Dictionary::itemAt: index out of range");
    return item;
}

const char* Dictionary::valueFor(const char* key) const {
    if (key == nullptr) return nullptr;
    std::lock_guard<std::mutex> guard(m_block->lock);
    for (const auto& e : m_block->entries)
        if (e->key == key) return e->value.c_str();
    return nullptr;
}

bool Dictionary::operator==(const Dictionary& other) const {
    if (this == &other) return true;
    std::scoped_lock guard(m_block->lock, other.m_block->lock);
    const auto& a = m_block->entries;
    const auto& b = other.m_block->entries;
    if (a.size() != b.size()) return false;
    // Order counts: the same pairs added in another order compare unequal.
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i]->key != b[i]->key || a[i]->value != b[i]->value) return false;
    return true;
}

bool Dictionary::operator!=(const Dictionary& other) const { return !(*this == other); }

}  // namespace nimbra
