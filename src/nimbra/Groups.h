#pragma once
// Group lists offered to the host: pairs of numbers and texts. The library consumes neither.
#include <cstdint>

#include "nimbra/Export.h"

namespace nimbra {

struct NIMBRA_API DigitGroup {
    uint64_t first;
    uint64_t second;

    DigitGroup(uint64_t first = 0, uint64_t second = 0);
    DigitGroup(const DigitGroup& other) = default;
    DigitGroup(DigitGroup&& other) = default;
    DigitGroup& operator=(const DigitGroup& other) = default;
    DigitGroup& operator=(DigitGroup&& other) = default;

    bool operator==(const DigitGroup& other) const;
    // By `second`, then by `first`.
    bool operator<(const DigitGroup& other) const;
    // Both numbers non-zero.
    bool isValid() const;
};

// The block shared by DigitGroups and StringGroups: a kind word and both lists.
class NIMBRA_API GroupsBase {
public:
    ~GroupsBase();

protected:
    explicit GroupsBase(int kind);
    GroupsBase(const GroupsBase& other);
    GroupsBase& operator=(const GroupsBase& other);

    struct Block;
    Block* m_block;
};

class NIMBRA_API DigitGroups : public GroupsBase {
public:
    DigitGroups();
    explicit DigitGroups(const DigitGroup& group);
    DigitGroups(const DigitGroups& other);
    DigitGroups& operator=(const DigitGroups& other);

    void add(const DigitGroup& group);
    int count() const;
    // A copy of entry i, or (0, 0) when i is out of range.
    DigitGroup groupAt(int i) const;
};

class NIMBRA_API StringGroups : public GroupsBase {
public:
    StringGroups();
    explicit StringGroups(const char* group);
    // Adds the n following `const char*` arguments in order.
    StringGroups(int n, ...);
    StringGroups(const StringGroups& other);
    StringGroups& operator=(const StringGroups& other);

    void add(const char* group);
    int count() const;
    // The text of entry i, or null when i is out of range.
    const char* groupAt(int i) const;
};

}  // namespace nimbra
