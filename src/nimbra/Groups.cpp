#include "nimbra/Groups.h"

#include <cstdarg>
#include <string>
#include <vector>

namespace nimbra {

DigitGroup::DigitGroup(uint64_t f, uint64_t s) : first(f), second(s) {}
bool DigitGroup::operator==(const DigitGroup& other) const { return first == other.first && second == other.second; }
bool DigitGroup::operator<(const DigitGroup& other) const {
    if (second != other.second) return second < other.second;
    return first < other.first;
}
bool DigitGroup::isValid() const { return first != 0 && second != 0; }

struct GroupsBase::Block {
    int kind;  // 1: digit groups, 0: string groups
    std::vector<std::string> texts;
    std::vector<DigitGroup> digits;
};

GroupsBase::GroupsBase(int kind) : m_block(new Block{kind, {}, {}}) {}
GroupsBase::GroupsBase(const GroupsBase& other) : m_block(new Block(*other.m_block)) {}
GroupsBase& GroupsBase::operator=(const GroupsBase& other) {
    if (this != &other) *m_block = *other.m_block;
    return *this;
}
GroupsBase::~GroupsBase() { delete m_block; }

DigitGroups::DigitGroups() : GroupsBase(1) {}
DigitGroups::DigitGroups(const DigitGroup& group) : GroupsBase(1) { add(group); }
// The derived class has no members of its own, so the default forwards to the base, which clones
// the block.
DigitGroups::DigitGroups(const DigitGroups& other) = default;
DigitGroups& DigitGroups::operator=(const DigitGroups& other) = default;
void DigitGroups::add(const DigitGroup& group) { m_block->digits.push_back(group); }
int DigitGroups::count() const { return static_cast<int>(m_block->digits.size()); }
DigitGroup DigitGroups::groupAt(int i) const {
    if (i < 0 || i >= count()) return DigitGroup(0, 0);
    return m_block->digits[static_cast<size_t>(i)];
}

StringGroups::StringGroups() : GroupsBase(0) {}
StringGroups::StringGroups(const char* group) : GroupsBase(0) { add(group); }
// n must not exceed the number of arguments passed, and each must really be a `const char*`, as
// varargs carry no types. With n of 0 or less the list stays empty.
StringGroups::StringGroups(int n, ...) : GroupsBase(0) {
    va_list args;
    va_start(args, n);
    for (int i = 0; i < n; ++i) add(va_arg(args, const char*));
    va_end(args);
}
StringGroups::StringGroups(const StringGroups& other) = default;
StringGroups& StringGroups::operator=(const StringGroups& other) = default;
// Null is stored as "", so a null from groupAt can only mean a bad index.
void StringGroups::add(const char* group) { m_block->texts.emplace_back(group ? group : ""); }
int StringGroups::count() const { return static_cast<int>(m_block->texts.size()); }
// The text belongs to the list; a later add may move the strings and leave the pointer dangling.
const char* StringGroups::groupAt(int i) const {
    if (i < 0 || i >= count()) return nullptr;
    return m_block->texts[static_cast<size_t>(i)].c_str();
}

}  // namespace nimbra
