#pragma once
// Ordered header entries with duplicate keys allowed. Internally locked: one dictionary may be
// used from several threads.
#include "nimbra/Export.h"

namespace nimbra {

// One entry; both texts are owned by the Dictionary that holds it.
struct NIMBRA_API KVItem {
    const char* key;
    const char* value;
};

class NIMBRA_API Dictionary {
public:
    Dictionary();
    Dictionary(const Dictionary& other);
    Dictionary& operator=(const Dictionary& other);
    ~Dictionary();

    // Appends copies of both texts; an entry with the same key is kept.
    void add(const char* key, const char* value);
    // Deletes the first entry with this key, if any.
    void remove(const char* key);
    int count() const;
    // The entry at `index`; throws std::out_of_range when index is negative or >= count().
    const KVItem* itemAt(int index) const;
    // The value of the first entry with this key, or null.
    const char* valueFor(const char* key) const;

    bool operator==(const Dictionary& other) const;
    bool operator!=(const Dictionary& other) const;

private:
    struct Block;
    Block* m_block;
};

}  // namespace nimbra
